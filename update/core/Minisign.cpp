#include "Minisign.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sodium.h>
#include <span>
#include <sys/stat.h>
#include <vector>

namespace upd::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadChunk = 64 * 1024;

bool sodiumReady()
{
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
    if (sodium_base642bin(
            out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return false;
    return end == b64.data() + b64.size() && len == out.size();
}

// Takes the next line off `rest`; a "\r" before the "\n" is dropped.
std::optional<std::string_view> takeLine(std::string_view& rest)
{
    if (rest.empty())
        return std::nullopt;
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openRegular(const std::filesystem::path& file, std::size_t* size, std::string* why)
{
    File f(std::fopen(file.c_str(), "rbe"));
    if (!f) {
        setWhy(why, "cannot open the file");
        return nullptr;
    }
    struct stat st
    {
    };
    if (::fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        setWhy(why, "not a regular file");
        return nullptr;
    }
    *size = static_cast<std::size_t>(st.st_size);
    return f;
}

// Hands the regular file `file` to `chunk` piece by piece; `size` is told its length first.
template <typename SizeFn, typename ChunkFn>
bool readChunks(const std::filesystem::path& file, std::string* why, SizeFn size, ChunkFn chunk)
{
    std::size_t length = 0;
    File in = openRegular(file, &length, why);
    if (!in)
        return false;
    size(length);
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n == 0 && std::ferror(in.get())) {
            setWhy(why, "cannot read the file");
            return false;
        }
        if (n == 0)
            return true;
        chunk(std::span<const std::uint8_t>(buf.data(), n));
    }
}

// BLAKE2b-512 of the whole file, read in chunks.
bool hashFile(const std::filesystem::path& file, std::array<std::uint8_t, 64>& out, std::string* why)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    if (!readChunks(
            file, why, [](std::size_t) {},
            [&](std::span<const std::uint8_t> c) {
                crypto_generichash_update(&state, c.data(), static_cast<unsigned long long>(c.size()));
            }))
        return false;
    crypto_generichash_final(&state, out.data(), out.size());
    return true;
}

// The legacy form signs the file itself, so it has to be held whole.
bool readWhole(const std::filesystem::path& file, std::vector<std::uint8_t>& out, std::string* why)
{
    out.clear();
    return readChunks(
        file, why, [&](std::size_t size) { out.reserve(size); },
        [&](std::span<const std::uint8_t> c) { out.insert(out.end(), c.begin(), c.end()); });
}

// minisign writes tab-separated fields such as "timestamp:1700000000\tfile:NAME\thashed".
bool namesFile(std::string_view comment, std::string_view name)
{
    while (true) {
        const auto tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        if (field.starts_with("file:") && field.substr(5) == name)
            return true;
        if (tab == std::string_view::npos)
            return false;
        comment.remove_prefix(tab + 1);
    }
}

} // namespace

std::optional<PublicKey> parsePublicKey(std::string_view base64Line)
{
    if (!sodiumReady())
        return std::nullopt;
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

bool verifyFile(const PublicKey& key, const std::filesystem::path& file, std::string_view signatureText,
    std::string_view expectedFileName, std::string* why)
{
    if (!sodiumReady()) {
        setWhy(why, "crypto library unavailable");
        return false;
    }
    const auto sig = parseSignature(signatureText);
    if (!sig) {
        setWhy(why, "malformed signature");
        return false;
    }
    if (sig->keyId != key.keyId) {
        setWhy(why, "signed with another key");
        return false;
    }

    int bad = 0;
    if (sig->prehashed) {
        std::array<std::uint8_t, 64> hash {};
        if (!hashFile(file, hash, why))
            return false;
        bad = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        std::vector<std::uint8_t> whole;
        if (!readWhole(file, whole, why))
            return false;
        bad = crypto_sign_verify_detached(sig->signature.data(), whole.data(), whole.size(), key.key.data());
    }
    if (bad != 0) {
        setWhy(why, "signature does not match the file");
        return false;
    }

    std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trustedComment.begin(), sig->trustedComment.end());
    if (crypto_sign_verify_detached(sig->globalSignature.data(), global.data(), global.size(), key.key.data()) != 0) {
        setWhy(why, "trusted comment does not match its signature");
        return false;
    }

    if (expectedFileName.empty() || !namesFile(sig->trustedComment, expectedFileName)) {
        setWhy(why, "signature is for another file");
        return false;
    }
    return true;
}

} // namespace upd::minisign
