#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace upd::minisign {

struct PublicKey
{
    std::array<std::uint8_t, 8> keyId {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature
{
    bool prehashed = true; // "ED" (BLAKE2b-512 of the file) or legacy "Ed"
    std::array<std::uint8_t, 8> keyId {};
    std::array<std::uint8_t, 64> signature {};
    std::string trustedComment; // after "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature {};
};

// The base64 line of a minisign public key (the second line of a .pub file).
std::optional<PublicKey> parsePublicKey(std::string_view base64Line);
// The text of a .minisig file.
std::optional<Signature> parseSignature(std::string_view text);

// The legacy form ("Ed") signs the message itself, which libsodium can only check in one piece:
// a file is held whole for it, so legacy signatures are taken only for files up to this size.
// minisign signs prehashed ("ED") by default, and so does update-publish.
inline constexpr std::uint64_t kMaxLegacyFileBytes = 16 * 1024 * 1024;

// Checks `signatureText` against `key`: key id, the signature over the message, and the global
// signature over the trusted comment. Gives the trusted comment, verified, or nullopt with the
// reason in `why` when given.
std::optional<std::string> verifyBytes(
    const PublicKey& key, std::string_view message, std::string_view signatureText, std::string* why = nullptr);
// The same over the regular file `file`, read in chunks (prehashed) or whole up to
// kMaxLegacyFileBytes (legacy).
std::optional<std::string> verifyFileComment(const PublicKey& key, const std::filesystem::path& file,
    std::string_view signatureText, std::string* why = nullptr);

// verifyFileComment, and the trusted comment names `expectedFileName` ("file:NAME", one
// tab-separated field matched whole; minisign writes the signed file's base name there).
bool verifyFile(const PublicKey& key, const std::filesystem::path& file, std::string_view signatureText,
    std::string_view expectedFileName, std::string* why = nullptr);

// The value of the tab-separated field "NAME:value" of a trusted comment, when the comment has
// exactly one such field.
std::optional<std::string_view> commentField(std::string_view comment, std::string_view name);

} // namespace upd::minisign
