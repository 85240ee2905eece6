#pragma once

#include <array>
#include <cstdint>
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

// Checks `signatureText` against `key`: key id, the signature over the message, and the global
// signature over the trusted comment. Gives the trusted comment, verified, or nullopt with the
// reason in `why` when given.
std::optional<std::string> verifyBytes(
    const PublicKey& key, std::string_view message, std::string_view signatureText, std::string* why = nullptr);
// Only the checks of the trusted comment: the key id and the global signature. The comment is then
// the publisher's, but says nothing yet of which bytes the signature is for.
std::optional<std::string> verifyComment(
    const PublicKey& key, std::string_view signatureText, std::string* why = nullptr);

// The value of the tab-separated field "NAME:value" of a trusted comment, when the comment has
// exactly one such field.
std::optional<std::string_view> commentField(std::string_view comment, std::string_view name);

} // namespace upd::minisign
