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

// Verifies `file` against `signatureText`: key id, the signature over the file, the global
// signature over the trusted comment, and that the trusted comment names `expectedFileName`
// ("file:NAME", one tab-separated field matched whole; minisign writes the signed file's base
// name there). On failure returns false and says why in `why` when given.
bool verifyFile(const PublicKey& key, const std::filesystem::path& file, std::string_view signatureText,
    std::string_view expectedFileName, std::string* why = nullptr);

} // namespace upd::minisign
