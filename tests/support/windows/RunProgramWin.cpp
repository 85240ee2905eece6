// The Linux tools the tests run do not run under wine. What the core's tests need of them is
// minisign's key generation and signing, done here in-process with libsodium to minisign's own
// file formats: the core reads them as it reads the real program's.
#include "RunProgram.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sodium.h>

namespace testrun {
namespace {

using Bytes = std::string;

std::string base64(const Bytes& raw)
{
    // The length sodium reports includes room for a terminating zero, which it writes as well.
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::optional<Bytes> unbase64(const std::string& text)
{
    // Base64 text is longer than what it encodes, so its own size is room enough; n then gives the
    // real length. With no set of characters to ignore and no end pointer, a stray character such
    // as a line break makes the decoding fail.
    Bytes out(text.size(), '\0');
    std::size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &n, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(n);
    return out;
}

// A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> readAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeAll(const std::filesystem::path& p, const std::string& text)
{
    // Binary mode keeps each line end a single '\n'. Text mode would write "\r\n" on Windows, and
    // the '\r' left on the key line would make unbase64 refuse it in sign.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

Bytes blake2b(const Bytes& data, std::size_t size)
{
    Bytes out(size, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), size,
        reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return out;
}

Bytes signDetached(const Bytes& message, const Bytes& secretKey)
{
    Bytes sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
        reinterpret_cast<const unsigned char*>(message.data()), message.size(),
        reinterpret_cast<const unsigned char*>(secretKey.data()));
    return sig;
}

std::string keyIdText(const Bytes& keyId)
{
    std::uint64_t id = 0;
    // The id is shown as a little-endian number: starting from byte 7, the bytes 01 00 00 00 00 00
    // 00 00 print as 0000000000000001.
    for (int i = 7; i >= 0; --i)
        id = id << 8 | static_cast<unsigned char>(keyId[std::size_t(i)]);
    // Sixteen hex digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIX64, id);
    return text;
}

// The value after `flag` in argv, if given.
std::optional<std::string> option(const std::vector<std::string>& argv, const std::string& flag)
{
    // The search starts after the program name and stops one short of the end, so a flag in last
    // place has no value and gives nullopt.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == flag)
            return argv[i + 1];
    return std::nullopt;
}

bool has(const std::vector<std::string>& argv, const std::string& flag)
{
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (argv[i] == flag)
            return true;
    return false;
}

// minisign -G -W -p PUB -s SEC: an unencrypted secret key (no key derivation, "B2" checksum).
int generate(const std::vector<std::string>& argv)
{
    const auto pubPath = option(argv, "-p"), secPath = option(argv, "-s");
    // -W is required because the key is written without a password.
    if (!pubPath || !secPath || !has(argv, "-W"))
        return 1;
    Bytes pk(crypto_sign_PUBLICKEYBYTES, '\0'), sk(crypto_sign_SECRETKEYBYTES, '\0'), keyId(8, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
    randombytes_buf(keyId.data(), keyId.size());
    // The checksum covers the algorithm tag, the key id and the secret key, in that order.
    const Bytes checksum = blake2b(Bytes("Ed") + keyId + sk, 32);
    // The layout is 2 + 2 + 2 + 48 + 8 + 64 + 32 = 158 bytes. That puts the key id at offset 54
    // and the secret key at 62, where sign() takes them from, so the two functions have to change
    // together.
    const Bytes secret = Bytes("Ed") + Bytes(2, '\0') + "B2" + Bytes(32 + 8 + 8, '\0') + keyId + sk + checksum;
    const std::string id = keyIdText(keyId);
    const bool ok = writeAll(*secPath, "untrusted comment: minisign secret key " + id + "\n" + base64(secret) + "\n")
        && writeAll(
            *pubPath, "untrusted comment: minisign public key " + id + "\n" + base64(Bytes("Ed") + keyId + pk) + "\n");
    return ok ? 0 : 1;
}

// minisign -S -s SEC -m FILE [-l] [-t TRUSTED] [-c UNTRUSTED] [-x SIGFILE].
int sign(const std::vector<std::string>& argv)
{
    const auto secPath = option(argv, "-s"), file = option(argv, "-m");
    if (!secPath || !file)
        return 1;
    const auto secText = readAll(*secPath), message = readAll(*file);
    if (!secText || !message)
        return 1;
    const std::size_t lineEnd = secText->find('\n');
    // The key is the second line, after the comment. In a text without a line break, npos + 1
    // wraps to 0 and the whole text is taken as the key.
    const auto secret = unbase64(secText->substr(lineEnd + 1, secText->find('\n', lineEnd + 1) - lineEnd - 1));
    // Any other length means a different layout, and the fixed offsets below would then cut out
    // the wrong bytes.
    if (!secret || secret->size() != 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32)
        return 1;
    const Bytes keyId = secret->substr(54, 8), sk = secret->substr(62, 64);
    const bool legacy = has(argv, "-l");
    // The legacy form signs the message itself, the other form its 64-byte BLAKE2b hash. The tag
    // written before the key id, "Ed" or "ED", tells a reader which one to check.
    const Bytes sig = signDetached(legacy ? *message : blake2b(*message, 64), sk);
    const std::string name = std::filesystem::path(*file).filename().string();
    // The default trusted comment holds the current time, so two runs over the same file differ
    // unless -t is given.
    const std::string trusted = option(argv, "-t")
                                    .value_or("timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + name
                                        + (legacy ? "" : "\thashed"));
    const std::string untrusted = option(argv, "-c").value_or("signature from minisign secret key");
    // The second signature covers the first one and the trusted comment's text without its
    // "trusted comment: " label. Changing the comment therefore breaks it, while the untrusted
    // comment is covered by neither.
    const Bytes global = signDetached(sig + trusted, sk);
    const std::string text = "untrusted comment: " + untrusted + "\n"
        + base64(Bytes(legacy ? "Ed" : "ED") + keyId + sig) + "\ntrusted comment: " + trusted + "\n" + base64(global)
        + "\n";
    // Without -x the signature lands beside the file: app.bin gives app.bin.minisig.
    return writeAll(option(argv, "-x").value_or(*file + ".minisig"), text) ? 0 : 1;
}

} // namespace

// Gives -1 when the program is not minisign or libsodium does not start, 1 when a command fails or
// is not known, and 0 on success. The path argument is not used, so relative names in argv are
// taken from the test process's own current folder.
int run(const std::vector<std::string>& argv, const std::filesystem::path&)
{
    // sodium_init gives 1 when it has already run, so only a negative result is a failure.
    if (argv.empty() || argv[0] != "minisign" || sodium_init() < 0)
        return -1;
    if (has(argv, "-G"))
        return generate(argv);
    if (has(argv, "-S"))
        return sign(argv);
    return 1;
}

// Answers for what run() can do in-process, without looking at the real PATH.
bool onPath(const std::string& program)
{
    return program == "minisign";
}

} // namespace testrun
