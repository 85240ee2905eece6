// Minisign key and signature parsing, and verification against a key only this fuzzer holds.
// Input: a public key line, "\n", then the text of a .minisig file.
#include "FuzzCheck.h"
#include "Minisign.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using upd::minisign::PublicKey;
using upd::minisign::Signature;

namespace {

constexpr std::string_view kFileName = "data.bin";
constexpr std::string_view kFileBytes = "payload of a listed file, fixed for the fuzzer\n";

std::string base64(std::string_view bin)
{
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating zero
    return out;
}

template <std::size_t N> std::string_view view(const std::array<std::uint8_t, N>& a)
{
    return { reinterpret_cast<const char*>(a.data()), N };
}

// Lines without their "\n" or "\r\n"; a last line needs no line end.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

bool sameSignature(const Signature& a, const Signature& b)
{
    return a.prehashed == b.prehashed && a.keyId == b.keyId && a.signature == b.signature
        && a.trustedComment == b.trustedComment && a.globalSignature == b.globalSignature;
}

bool sameKey(const PublicKey& a, const PublicKey& b)
{
    return a.keyId == b.keyId && a.key == b.key;
}

// The .minisig text minisign writes for these parts.
std::string signatureText(
    const Signature& s, std::string_view untrusted = "signature from minisign secret key", std::string_view eol = "\n")
{
    std::string raw = s.prehashed ? "ED" : "Ed";
    raw += view(s.keyId);
    raw += view(s.signature);
    return "untrusted comment: " + std::string(untrusted) + std::string(eol) + base64(raw) + std::string(eol)
        + "trusted comment: " + s.trustedComment + std::string(eol) + base64(view(s.globalSignature))
        + std::string(eol);
}

struct Fixture
{
    PublicKey key;
    std::string keyLine;
    std::vector<Signature> valid; // prehashed and legacy, both over kFileBytes
    std::vector<std::string> validTexts;

    Fixture()
    {
        if (sodium_init() < 0)
            std::abort();
        // A fixed seed, so every run (and the committed seeds) use the same key.
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 3);
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret {};
        crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
        key.keyId = { 0x4d, 0x31, 0x5a, 0x07, 0xc2, 0x9e, 0x10, 0x66 };
        keyLine = base64("Ed" + std::string(view(key.keyId)) + std::string(view(key.key)));

        for (const bool prehashed : { true, false }) {
            Signature s;
            s.prehashed = prehashed;
            s.keyId = key.keyId;
            std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
            std::string_view message = kFileBytes;
            if (prehashed) {
                crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(kFileBytes.data()),
                    kFileBytes.size(), nullptr, 0);
                message = view(hash);
            }
            crypto_sign_detached(s.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                message.size(), secret.data());
            s.trustedComment = "timestamp:1700000000\tfile:" + std::string(kFileName) + (prehashed ? "\thashed" : "");
            const std::string global = std::string(view(s.signature)) + s.trustedComment;
            crypto_sign_detached(s.globalSignature.data(), nullptr,
                reinterpret_cast<const unsigned char*>(global.data()), global.size(), secret.data());
            validTexts.push_back(signatureText(s));
            valid.push_back(s);
        }
        sodium_memzero(secret.data(), secret.size());

        // The harness is only as good as its own signatures.
        for (const std::string& text : validTexts)
            if (!upd::minisign::verifyBytes(key, kFileBytes, text))
                std::abort();
    }

    // One of ours, apart from the key id, which no signature covers.
    bool isValidBesidesKeyId(const Signature& s) const
    {
        for (Signature v : valid) {
            v.keyId = s.keyId;
            if (sameSignature(s, v))
                return true;
        }
        return false;
    }

    // Our signature and trusted comment, with their global signature: what the comment's check covers.
    bool hasCommentOf(const Signature& s) const
    {
        for (const Signature& v : valid)
            if (v.signature == s.signature && v.trustedComment == s.trustedComment
                && v.globalSignature == s.globalSignature)
                return true;
        return false;
    }
};

Fixture* fixture = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static Fixture f;
    fixture = &f;
    // FUZZ_WRITE_SEEDS=DIR writes seeds that carry this key and its valid signatures.
    if (const char* seeds = std::getenv("FUZZ_WRITE_SEEDS")) {
        const char* names[] = { "valid-prehashed", "valid-legacy" };
        for (std::size_t i = 0; i < f.validTexts.size(); ++i)
            std::ofstream(fs::path(seeds) / names[i], std::ios::binary) << f.keyLine << '\n' << f.validTexts[i];
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    const Fixture& fx = *fixture;
    const std::string_view input = fuzz::bytes(data, size);
    const std::size_t nl = input.find('\n');
    const std::string_view keyLine = input.substr(0, nl);
    const std::string_view sigText = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    const auto key = upd::minisign::parsePublicKey(keyLine);
    if (keyLine == fx.keyLine)
        FUZZ_CHECK(key && sameKey(*key, fx.key));
    // Base64 has one spelling per value: an accepted line is the canonical encoding of what it gave.
    if (key)
        FUZZ_CHECK(keyLine == base64("Ed" + std::string(view(key->keyId)) + std::string(view(key->key))));

    const auto sig = upd::minisign::parseSignature(sigText);
    if (sig) {
        FUZZ_CHECK(sig->trustedComment.find('\n') == std::string::npos);
        const auto lines = splitLines(sigText);
        FUZZ_CHECK(lines.size() == 4);
        FUZZ_CHECK(lines[1]
            == base64(std::string(sig->prehashed ? "ED" : "Ed") + std::string(view(sig->keyId))
                + std::string(view(sig->signature))));
        FUZZ_CHECK(lines[3] == base64(view(sig->globalSignature)));
        const auto again = upd::minisign::parseSignature(signatureText(*sig, "again", "\r\n"));
        FUZZ_CHECK(again && sameSignature(*again, *sig));
    }

    // Only this fuzzer knows the secret key, so nothing but its own signatures may pass.
    const bool ours = sig && fx.isValidBesidesKeyId(*sig);
    // The bytes pass only with our signatures, and give the comment that was signed.
    const auto comment = upd::minisign::verifyBytes(fx.key, kFileBytes, sigText);
    FUZZ_CHECK(comment.has_value() == (ours && sig->keyId == fx.key.keyId));
    if (comment)
        FUZZ_CHECK(*comment == sig->trustedComment);
    // The comment alone passes with our signature and comment, whatever else the text says.
    const auto commentOnly = upd::minisign::verifyComment(fx.key, sigText);
    FUZZ_CHECK(commentOnly.has_value() == (sig && sig->keyId == fx.key.keyId && fx.hasCommentOf(*sig)));
    if (commentOnly)
        FUZZ_CHECK(*commentOnly == sig->trustedComment);
    if (key) {
        const bool passedWithParsed = upd::minisign::verifyBytes(*key, kFileBytes, sigText).has_value();
        FUZZ_CHECK(passedWithParsed == (ours && key->key == fx.key.key && sig->keyId == key->keyId));
    }
    return 0;
}
