/*
 * Parses minisign keys and signature texts and verifies them with libsodium. verifyBytes() goes
 * through parseForKey() for the key id, hashes the message when the signature is of the prehashed
 * kind, then checks the message's signature and last the global one. verifyComment() takes the
 * same path without the message steps. Failures come back as nullopt, with a reason in `why` where
 * the caller passed one. commentField() does no checking itself, so its answer is worth only as
 * much as the comment it is given.
 */
#include "Minisign.h"

#include <algorithm>
#include <sodium.h>
#include <span>
#include <vector>

namespace upd::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodiumReady()
{
    // The static runs sodium_init() once, even with several threads arriving together. It returns
    // 1 when the library was already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

void setWhy(std::string* why, std::string_view text)
{
    if (why)
        *why = text;
}

// Decodes padded standard base64 that must fill `out` exactly; any other character or length fails.
bool decodeExact(std::string_view b64, std::span<std::uint8_t> out)
{
    if (b64.empty())
        return false;
    // libsodium 1.0.18 decodes bytes above 0x7F as if they were letters of the alphabet.
    if (std::any_of(b64.begin(), b64.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return false;
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are given to ignore, so a space or line break inside the text is not skipped.
    // Output longer than `out` fails here.
    if (sodium_base642bin(
            out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return false;
    // Because `end` is passed, the decoder reports success even when it stops at a foreign
    // character, so reaching the end of the text has to be checked separately. The length check
    // catches short input: a 42-byte key takes 56 characters, a 74-byte signature 100 with
    // padding.
    return end == b64.data() + b64.size() && len == out.size();
}

// Takes the next line off `rest`; a "\r" before the "\n" is dropped.
std::optional<std::string_view> takeLine(std::string_view& rest)
{
    if (rest.empty())
        return std::nullopt;
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the case for npos, nl + 1 would wrap to 0 and the last line would be handed out
    // again and again.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The signature's checks other than the message's own: the key id before, the global signature after.
std::optional<Signature> parseForKey(const PublicKey& key, std::string_view signatureText, std::string* why)
{
    if (!sodiumReady()) {
        setWhy(why, "crypto library unavailable");
        return std::nullopt;
    }
    auto sig = parseSignature(signatureText);
    if (!sig) {
        setWhy(why, "malformed signature");
        return std::nullopt;
    }
    // Neither signature covers the key id, so a match proves nothing by itself; it gives a clearer
    // reason than a failed verification would.
    if (sig->keyId != key.keyId) {
        setWhy(why, "signed with another key");
        return std::nullopt;
    }
    return sig;
}

// The global signature, over the signature and the trusted comment: it alone vouches for the comment.
std::optional<std::string> checkComment(const PublicKey& key, const Signature& sig, std::string* why)
{
    // The signed bytes are the 64 of the signature followed directly by the comment without its
    // prefix, so a comment of 20 bytes makes 84. This ties the comment to this one signature:
    // moved to another, it fails.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(), key.key.data()) != 0) {
        setWhy(why, "trusted comment does not match its signature");
        return std::nullopt;
    }
    return sig.trustedComment;
}

// `message` is what was actually signed: the file's bytes for a legacy signature, their hash for a
// prehashed one.
std::optional<std::string> checkSigned(
    const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message, std::string* why)
{
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
        setWhy(why, "signature does not match the file");
        return std::nullopt;
    }
    return checkComment(key, sig, why);
}

} // namespace

// The result points into `comment`, which must outlive it. A field "NAME:" gives an empty value,
// which differs from nullopt.
std::optional<std::string_view> commentField(std::string_view comment, std::string_view name)
{
    std::optional<std::string_view> found;
    while (true) {
        const auto tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        // The colon must follow the name at once, so "size" does not match "sizes:3". The length
        // test comes first to keep the index in range.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            if (found)
                return std::nullopt; // two answers to one question
            found = field.substr(name.size() + 1);
        }
        if (tab == std::string_view::npos)
            return found;
        comment.remove_prefix(tab + 1);
    }
}

std::optional<PublicKey> parsePublicKey(std::string_view base64Line)
{
    if (!sodiumReady())
        return std::nullopt;
    // Two algorithm bytes, eight of key id, then the 32-byte key.
    std::array<std::uint8_t, 2 + 8 + 32> raw {};
    if (!decodeExact(base64Line, raw) || raw[0] != 'E' || raw[1] != 'd')
        return std::nullopt;
    PublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.keyId.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

std::optional<Signature> parseSignature(std::string_view text)
{
    if (!sodiumReady())
        return std::nullopt;
    std::string_view rest = text;
    const auto untrusted = takeLine(rest);
    const auto sigLine = takeLine(rest);
    const auto trusted = takeLine(rest);
    const auto globalLine = takeLine(rest);
    // An exhausted text gives nullopt for each further line, so having the fourth line means
    // having the first three, and they can be dereferenced below. One line break after the fourth
    // is accepted; anything beyond it, even a blank line, is refused.
    if (!globalLine || !rest.empty())
        return std::nullopt;
    if (!untrusted->starts_with(kUntrustedPrefix) || !trusted->starts_with(kTrustedPrefix))
        return std::nullopt;

    std::array<std::uint8_t, 2 + 8 + 64> raw {};
    if (!decodeExact(*sigLine, raw) || raw[0] != 'E')
        return std::nullopt;
    Signature sig;
    if (raw[1] == 'D')
        sig.prehashed = true;
    else if (raw[1] == 'd')
        sig.prehashed = false;
    else
        return std::nullopt;
    std::copy_n(raw.begin() + 2, 8, sig.keyId.begin());
    std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
    sig.trustedComment = std::string(trusted->substr(kTrustedPrefix.size()));
    if (!decodeExact(*globalLine, sig.globalSignature))
        return std::nullopt;
    return sig;
}

std::optional<std::string> verifyBytes(
    const PublicKey& key, std::string_view message, std::string_view signatureText, std::string* why)
{
    const auto sig = parseForKey(key, signatureText, why);
    if (!sig)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    if (!sig->prehashed)
        return checkSigned(key, *sig, std::span(bytes, message.size()), why);
    // The 64 bytes matter: the output length is part of BLAKE2b's parameters, so a shorter hash is
    // not a prefix of this one and would not verify.
    std::array<std::uint8_t, 64> hash {};
    crypto_generichash(hash.data(), hash.size(), bytes, message.size(), nullptr, 0);
    return checkSigned(key, *sig, hash, why);
}

std::optional<std::string> verifyComment(const PublicKey& key, std::string_view signatureText, std::string* why)
{
    const auto sig = parseForKey(key, signatureText, why);
    if (!sig)
        return std::nullopt;
    return checkComment(key, *sig, why);
}

} // namespace upd::minisign
