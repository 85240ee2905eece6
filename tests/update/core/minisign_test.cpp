/*
 * Runs the minisign program to make real keys and signatures, then checks that the parser and
 * verifier accept them and refuse altered ones with the right reason. The fixture builds one
 * shared Material per suite: files are written, signed, and some changed afterwards so that their
 * signatures no longer fit. The fixture's tests only read that material and edit copies of the
 * signature text in memory, so they do not depend on each other's order. They are skipped where
 * minisign is not on the path; the commentField test needs no material and runs anyway.
 */
#include "Minisign.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sodium.h>

namespace fs = std::filesystem;
using upd::minisign::parsePublicKey;
using upd::minisign::parseSignature;
using upd::minisign::PublicKey;
using upd::minisign::verifyBytes;

namespace {

// Drops the line ends, and a final "\n" adds no empty line: "a\nb\n" and "a\nb" both give { "a",
// "b" }. Blank lines inside are kept and a "\r" stays part of its line.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // On a last line without "\n", nl is npos and the count comes out huge; substr cuts it to
        // what is left.
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

// The line end follows the last line too, so joining the split lines of a text that ends in "\n"
// gives the same text back.
std::string joinLines(const std::vector<std::string>& lines, const std::string& eol = "\n")
{
    std::string out;
    for (const auto& l : lines)
        out += l + eol;
    return out;
}

// The encoded length macro counts a terminating zero, which libsodium writes and the string must
// not keep, or it would become part of the text handed to the parsers.
std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

// Decoded bytes are fewer than the characters they come from, so a buffer of the input's size is
// enough; len then cuts it to what was decoded. Callers pass lines that minisign itself wrote.
std::string unbase64(const std::string& b64)
{
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
        nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

// The fixed seed gives the same bytes for the same size on each call. buildMaterial relies on this
// to make large.bin's contents again and change a single bit.
std::string pseudoRandom(std::size_t size)
{
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // platform.
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = char(x >> 24);
    }
    return s;
}

// Key pairs and signed files made once with the real minisign.
struct Material
{
    TempDir dir;
    std::string pubA, pubB; // base64 lines

    // Reads whatever file is named, so the tests use it for the signed contents as well as for the
    // signatures.
    std::string sig(const std::string& relative) const { return dir.read(relative); }
    fs::path file(const std::string& relative) const { return dir.path() / relative; }
};

// Writes name.pub and name.key below dir. -W makes a key without a password, so that nothing waits
// for input here or in sign(). *line is set only on success.
bool makeKey(const TempDir& dir, const std::string& name, std::string* line)
{
    const auto pub = (dir.path() / (name + ".pub")).string();
    const auto sec = (dir.path() / (name + ".key")).string();
    if (testrun::run({ "minisign", "-G", "-W", "-f", "-p", pub, "-s", sec }) != 0)
        return false;
    const auto lines = splitLines(dir.read(name + ".pub"));
    // A .pub file is a comment line followed by the base64 key; any other count means lines[1] may
    // not be the key.
    if (lines.size() != 2)
        return false;
    *line = lines[1];
    return true;
}

// Minisign puts the signature beside the file as file + ".minisig" and replaces one already there.
// extra holds further options, such as "-l" or "-t" with its text.
bool sign(const TempDir& dir, const std::string& key, const std::string& file, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv { "minisign", "-S", "-s", (dir.path() / (key + ".key")).string(), "-m",
        (dir.path() / file).string() };
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testrun::run(argv) == 0;
}

// Returns null as soon as a key or signature cannot be made, which SetUp reports as a failure. The
// contents must be signed before they are tampered with, or the signatures would fit the changed
// bytes.
std::unique_ptr<Material> buildMaterial()
{
    auto m = std::make_unique<Material>();
    const TempDir& d = m->dir;
    if (!makeKey(d, "a", &m->pubA) || !makeKey(d, "b", &m->pubB))
        return nullptr;

    d.write("setup.exe", "MZ program bytes\n");
    d.write("setup.exe.old", "MZ program bytes\n");
    d.write("empty.bin", "");
    d.write("large.bin", pseudoRandom(300000));
    d.write("legacy.dat", "legacy signed data\n");
    d.write("empty-legacy.bin", "");
    d.write("tampered.bin", "original contents");
    d.write("tampered-large.bin", pseudoRandom(300000));
    d.write("tampered-legacy.bin", "original contents");
    d.write("commented.txt", "text\n");

    // "-l" asks for the legacy format, which signs the file itself instead of its hash. The &&
    // chain runs in order: key b signs setup.exe.old last, so its signature is the one lying there
    // for the rename below.
    const bool ok = sign(d, "a", "setup.exe") && sign(d, "a", "setup.exe.old") && sign(d, "a", "empty.bin")
        && sign(d, "a", "large.bin") && sign(d, "a", "legacy.dat", { "-l" })
        && sign(d, "a", "empty-legacy.bin", { "-l" }) && sign(d, "a", "tampered.bin")
        && sign(d, "a", "tampered-large.bin") && sign(d, "a", "tampered-legacy.bin", { "-l" })
        && sign(d, "a", "commented.txt", { "-t", "release 7" }) && sign(d, "b", "setup.exe.old");
    if (!ok)
        return nullptr;
    // Rename the key-b signature so both signatures of setup.exe.old stay around.
    fs::rename(d.path() / "setup.exe.old.minisig", d.path() / "setup.exe.old.b.minisig");
    // The rename took away setup.exe.old.minisig, so key a signs once more to put its own back.
    if (!sign(d, "a", "setup.exe.old"))
        return nullptr;

    // Same length as what was signed, with only the last letter changed, so a size check alone
    // could not notice.
    d.write("tampered.bin", "original contentz");
    auto large = pseudoRandom(300000);
    // Flips the lowest bit of one byte, two thirds into the 300000, to catch a check that covers
    // only the beginning of the data.
    large[200000] ^= 1;
    d.write("tampered-large.bin", large);
    d.write("tampered-legacy.bin", "Original contents");
    return m;
}

class MinisignTest : public ::testing::Test
{
protected:
    // Runs once for the suite, since each key and signature costs a process start. Without
    // minisign, material stays null.
    static void SetUpTestSuite()
    {
        if (testrun::onPath("minisign"))
            material = buildMaterial();
    }
    static void TearDownTestSuite() { material.reset(); }

    // Null material has two causes, so the tool is looked for first: a missing minisign skips the
    // test, while one that is present but failed makes it fail.
    void SetUp() override
    {
        if (!testrun::onPath("minisign"))
            GTEST_SKIP() << "minisign is not installed";
        ASSERT_TRUE(material) << "could not make keys and signatures with minisign";
    }

    // ASSERT macros need a function returning void, so a key that does not parse is recorded with
    // EXPECT and an all-zero key is returned to let the test go on.
    static PublicKey key(const std::string& line)
    {
        auto k = parsePublicKey(line);
        EXPECT_TRUE(k);
        return k.value_or(PublicKey {});
    }

    static inline std::unique_ptr<Material> material;
};

// --- public keys ---

TEST_F(MinisignTest, PublicKeyCarriesTheKeyIdMinisignPrints)
{
    const auto lines = splitLines(material->dir.read("a.pub"));
    const auto k = parsePublicKey(material->pubA);
    ASSERT_TRUE(k);
    // The comment shows the id as a little-endian number in hex.
    std::uint64_t id = 0;
    // Starts from the highest byte: an id of 34 12 followed by six zeros is still 0 down to i = 2,
    // becomes 0x12 at i = 1 and 0x1234 at i = 0.
    for (int i = 7; i >= 0; --i)
        id = id << 8 | k->keyId[i];
    // The id is the last word of the comment line.
    const auto shown = lines[0].substr(lines[0].rfind(' ') + 1);
    EXPECT_EQ(std::strtoull(shown.c_str(), nullptr, 16), id) << lines[0];
    const auto raw = unbase64(material->pubA);
    // The decoded line is 2 bytes of algorithm, 8 of key id and 32 of key, so the key starts at
    // offset 10.
    EXPECT_EQ(std::string(k->key.begin(), k->key.end()), raw.substr(10));
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused)
{
    const std::string good = material->pubA;
    const std::string raw = unbase64(good);
    std::string badChar = good;
    badChar[10] = '*';
    std::string highByte = good;
    // Where char is signed this byte is negative, which matters to a decoder that uses characters
    // as table indexes.
    highByte[10] = '\x80';
    // Most entries spoil one property of a good key. The 42 bytes encode to 56 characters without
    // padding, so with "AAAA" appended the text is still proper base64, of 45 bytes, and only the
    // decoded length gives it away. "ED" is the mark of prehashed signatures, not of keys, which
    // carry "Ed".
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "empty", "" },
        { "whole .pub file", material->dir.read("a.pub") },
        { "untrusted comment line", splitLines(material->dir.read("a.pub"))[0] },
        { "bad base64 character", badChar },
        { "byte above 0x7F", highByte },
        { "trailing garbage", good + "AAAA" },
        { "one byte short", base64(raw.substr(0, raw.size() - 1)) },
        { "one byte long", base64(raw + "x") },
        { "wrong algorithm", base64("ED" + raw.substr(2)) },
        { "other algorithm", base64("Xd" + raw.substr(2)) },
        { "signature line instead", splitLines(material->sig("setup.exe.minisig"))[1] },
    };
    for (const auto& [what, text] : cases)
        EXPECT_FALSE(parsePublicKey(text)) << what;
}

// --- signature files ---

TEST_F(MinisignTest, SignatureFieldsAreParsed)
{
    // By default minisign signs the file's hash and says so with a "hashed" field at the end of
    // the trusted comment.
    const auto pre = parseSignature(material->sig("setup.exe.minisig"));
    ASSERT_TRUE(pre);
    EXPECT_TRUE(pre->prehashed);
    EXPECT_EQ(pre->keyId, key(material->pubA).keyId);
    EXPECT_TRUE(pre->trustedComment.starts_with("timestamp:")) << pre->trustedComment;
    EXPECT_TRUE(pre->trustedComment.ends_with("\tfile:setup.exe\thashed")) << pre->trustedComment;

    // The legacy comment ends with the file name, with no "hashed" field after it.
    const auto legacy = parseSignature(material->sig("legacy.dat.minisig"));
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_TRUE(legacy->trustedComment.ends_with("\tfile:legacy.dat")) << legacy->trustedComment;

    // Text given with -t replaces the whole default comment, timestamp and file name included.
    const auto custom = parseSignature(material->sig("commented.txt.minisig"));
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->trustedComment, "release 7");
}

// Applies one edit at a time to the four lines of a good signature: untrusted comment, signature,
// trusted comment, global signature. parseSignature gets neither key nor file, so ok speaks of the
// form alone. An edit takes its lines by value and cannot disturb the next case.
TEST_F(MinisignTest, SignatureTextForms)
{
    using Edit = std::function<std::string(std::vector<std::string>)>;
    const auto sigLine = [](const std::vector<std::string>& l) { return unbase64(l[1]); };
    struct Case
    {
        const char* what;
        Edit edit;
        bool ok;
    };
    const std::vector<Case> cases = {
        { "as written", [](auto l) { return joinLines(l); }, true },
        { "CRLF line ends", [](auto l) { return joinLines(l, "\r\n"); }, true },
        { "no final line end", [](auto l) { return joinLines(l).substr(0, joinLines(l).size() - 1); }, true },
        { "empty", [](auto) { return std::string(); }, false },
        { "global signature missing",
            [](auto l) {
                l.pop_back();
                return joinLines(l);
            },
            false },
        { "extra line",
            [](auto l) {
                l.push_back("x");
                return joinLines(l);
            },
            false },
        { "blank line after", [](auto l) { return joinLines(l) + "\n"; }, false },
        { "blank line inside",
            [](auto l) {
                l.insert(l.begin() + 2, "");
                return joinLines(l);
            },
            false },
        { "untrusted prefix missing",
            [](auto l) {
                l[0] = "comment: x";
                return joinLines(l);
            },
            false },
        { "trusted prefix missing",
            [](auto l) {
                // Cuts the 8 characters of "trusted ", leaving a line that starts with "comment:".
                l[2] = l[2].substr(8);
                return joinLines(l);
            },
            false },
        { "trusted prefix without space",
            [](auto l) {
                // "trusted comment: " has 17 characters; the prefix is put back without its final
                // space.
                l[2] = "trusted comment:" + l[2].substr(17);
                return joinLines(l);
            },
            false },
        { "comment lines swapped",
            [](auto l) {
                // Both lines stay well formed and only their places are wrong.
                std::swap(l[0], l[2]);
                return joinLines(l);
            },
            false },
        { "byte above 0x7F in the signature",
            [](auto l) {
                l[1][10] = '\xC3';
                return joinLines(l);
            },
            false },
        { "signature cut short",
            [](auto l) {
                // The 74 signature bytes encode to 100 characters. The 92 left are valid base64
                // for 69 bytes, so the refusal has to come from the length.
                l[1].resize(l[1].size() - 8);
                return joinLines(l);
            },
            false },
        { "global signature cut short",
            [](auto l) {
                // 40 characters decode cleanly to 30 bytes, where a global signature has 64.
                l[3].resize(40);
                return joinLines(l);
            },
            false },
        { "signature padding removed",
            [](auto l) {
                // 74 bytes leave exactly one "=" at the end, so this removes padding and no data.
                l[1].pop_back();
                return joinLines(l);
            },
            false },
        { "bad base64 in signature",
            [](auto l) {
                l[1][5] = '!';
                return joinLines(l);
            },
            false },
        { "signature with a byte more",
            [&](auto l) {
                // 75 bytes also encode to 100 characters, so the line is as long as a good one and
                // only the decoded size differs.
                l[1] = base64(sigLine(l) + "x");
                return joinLines(l);
            },
            false },
        { "unknown algorithm",
            [&](auto l) {
                l[1] = base64("EX" + sigLine(l).substr(2));
                return joinLines(l);
            },
            false },
        { "lower-case algorithm",
            [&](auto l) {
                // Case counts: "Ed" marks a legacy signature and "ED" a prehashed one, so "ed" is
                // neither.
                l[1] = base64("ed" + sigLine(l).substr(2));
                return joinLines(l);
            },
            false },
    };
    const auto lines = splitLines(material->sig("setup.exe.minisig"));
    // The edits index up to l[3], so the count has to hold before any of them runs.
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& c : cases)
        EXPECT_EQ(parseSignature(c.edit(lines)).has_value(), c.ok) << c.what;
}

// --- verification ---

struct VerifyCase
{
    const char* what;
    const char* file;
    const char* signature; // file below the material folder
    // Verify with key b instead of key a.
    bool keyB = false;
    bool ok = false;
    // Part of the expected reason, looked at only when ok is false.
    const char* why = "";
    // Changes the signature text after it is read; left null, the text is used as it is.
    std::function<std::string(std::string)> editSignature = nullptr;
};

// Text without a match comes back unchanged. A case whose edit missed would then still verify and
// fail its test, since it expects a refusal.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to)
{
    const auto at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST_F(MinisignTest, VerifyBytes)
{
    // The reasons tell the stages apart. A foreign key id gives "another key"; a matching id with
    // other bytes gives "match the file"; an edited comment leaves the file's signature good and
    // fails only on the global one. The "timestamp:1" edit finds its text because Unix times from
    // 2001 to 2033 have ten digits starting with 1.
    const std::vector<VerifyCase> cases = {
        { "good prehashed", "setup.exe", "setup.exe.minisig", false, true },
        { "good prehashed, large", "large.bin", "large.bin.minisig", false, true },
        { "good legacy", "legacy.dat", "legacy.dat.minisig", false, true },
        { "empty file", "empty.bin", "empty.bin.minisig", false, true },
        { "empty file, legacy", "empty-legacy.bin", "empty-legacy.bin.minisig", false, true },
        { "CRLF signature", "setup.exe", "setup.exe.minisig", false, true, "",
            [](std::string s) { return joinLines(splitLines(s), "\r\n"); } },
        { "one byte changed", "tampered.bin", "tampered.bin.minisig", false, false, "match the file" },
        { "byte changed deep inside", "tampered-large.bin", "tampered-large.bin.minisig", false, false,
            "match the file" },
        { "one byte changed, legacy", "tampered-legacy.bin", "tampered-legacy.bin.minisig", false, false,
            "match the file" },
        { "signature of other bytes", "setup.exe", "legacy.dat.minisig", false, false, "match the file" },
        { "trusted comment renamed", "setup.exe", "setup.exe.minisig", false, false, "trusted comment",
            [](std::string s) { return replaceOnce(s, "file:setup.exe", "file:setup.exf"); } },
        { "trusted comment timestamp changed", "setup.exe", "setup.exe.minisig", false, false, "trusted comment",
            [](std::string s) { return replaceOnce(s, "timestamp:1", "timestamp:2"); } },
        { "wrong key", "setup.exe", "setup.exe.minisig", true, false, "another key" },
        { "signed by the other key", "setup.exe.old", "setup.exe.old.b.minisig", false, false, "another key" },
        { "truncated signature", "setup.exe", "setup.exe.minisig", false, false, "malformed",
            [](std::string s) { return s.substr(0, s.size() / 2); } },
        { "empty signature text", "setup.exe", "setup.exe.minisig", false, false, "malformed",
            [](std::string) { return std::string(); } },
    };
    const PublicKey a = key(material->pubA);
    const PublicKey b = key(material->pubB);
    for (const auto& c : cases) {
        std::string sig = material->sig(c.signature);
        // Checked before the edit, because one case empties the text on purpose.
        ASSERT_FALSE(sig.empty()) << c.what;
        if (c.editSignature)
            sig = c.editSignature(sig);
        std::string why;
        const bool ok = verifyBytes(c.keyB ? b : a, material->sig(c.file), sig, &why).has_value();
        EXPECT_EQ(ok, c.ok) << c.what << ": " << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        }
    }
}

TEST_F(MinisignTest, KeyIdAloneDoesNotPass)
{
    // Key b's point under key a's id: only the signature check can tell them apart.
    PublicKey forged = key(material->pubB);
    // With matching ids the "another key" refusal cannot apply, so the reasons below must come
    // from the signatures themselves.
    forged.keyId = key(material->pubA).keyId;
    std::string why;
    EXPECT_FALSE(verifyBytes(forged, material->sig("setup.exe"), material->sig("setup.exe.minisig"), &why));
    EXPECT_NE(why.find("match the file"), std::string::npos) << why;
    // The global signature was also made with key a, so the comment fails under key b's point even
    // without the file.
    EXPECT_FALSE(upd::minisign::verifyComment(forged, material->sig("setup.exe.minisig"), &why));
    EXPECT_NE(why.find("trusted comment"), std::string::npos) << why;
}

// The bytes in memory give the verified trusted comment.
TEST_F(MinisignTest, VerifyBytesGivesTheTrustedComment)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        const char* signature;
        const char* comment; // nullptr: refused
    };
    // Comments are compared by their end, as the timestamp in front differs with each run. The
    // refused bytes differ from the signed ones by a replaced last character and by a missing
    // final newline.
    const std::vector<Case> cases = {
        { "prehashed", "MZ program bytes\n", "setup.exe.minisig", "\tfile:setup.exe\thashed" },
        { "legacy", "legacy signed data\n", "legacy.dat.minisig", "\tfile:legacy.dat" },
        { "own comment", "text\n", "commented.txt.minisig", "release 7" },
        { "empty", "", "empty.bin.minisig", "\tfile:empty.bin\thashed" },
        { "other bytes", "MZ program bytes!", "setup.exe.minisig", nullptr },
        { "other bytes, legacy", "legacy signed data", "legacy.dat.minisig", nullptr },
    };
    const PublicKey a = key(material->pubA);
    for (const auto& c : cases) {
        std::string why;
        const auto comment = verifyBytes(a, c.bytes, material->sig(c.signature), &why);
        // Stops here on a mismatch, because the branches below read c.comment and *comment on the
        // strength of it.
        ASSERT_EQ(comment.has_value(), c.comment != nullptr) << c.what << ": " << why;
        if (comment)
            EXPECT_TRUE(comment->ends_with(c.comment)) << c.what << ": " << *comment;
        else
            EXPECT_NE(why.find("match the file"), std::string::npos) << c.what << ": " << why;
    }
}

// The comment alone is checked against the key, whatever bytes the signature is for.
TEST_F(MinisignTest, VerifyCommentChecksOnlyTheComment)
{
    struct Case
    {
        const char* what;
        const char* signature;
        bool keyB;
        std::function<std::string(std::string)> edit;
        const char* comment; // ends with; nullptr: refused
        const char* why;
    };
    // tampered.bin's signature passes here although VerifyBytes expects it to be refused: no file
    // bytes are handed over, and the comment is still as key a signed it.
    const std::vector<Case> cases = {
        { "prehashed", "setup.exe.minisig", false, nullptr, "\tfile:setup.exe\thashed", "" },
        { "legacy", "legacy.dat.minisig", false, nullptr, "\tfile:legacy.dat", "" },
        { "of bytes that no longer match", "tampered.bin.minisig", false, nullptr, "\tfile:tampered.bin\thashed", "" },
        { "comment changed", "setup.exe.minisig", false,
            [](std::string s) { return replaceOnce(s, "timestamp:1", "timestamp:2"); }, nullptr, "trusted comment" },
        { "other key", "setup.exe.minisig", true, nullptr, nullptr, "another key" },
        { "malformed", "setup.exe.minisig", false, [](std::string s) { return s.substr(0, 20); }, nullptr,
            "malformed" },
    };
    const PublicKey a = key(material->pubA);
    const PublicKey b = key(material->pubB);
    for (const auto& c : cases) {
        std::string sig = material->sig(c.signature);
        if (c.edit)
            sig = c.edit(sig);
        std::string why;
        const auto comment = upd::minisign::verifyComment(c.keyB ? b : a, sig, &why);
        ASSERT_EQ(comment.has_value(), c.comment != nullptr) << c.what << ": " << why;
        if (comment)
            EXPECT_TRUE(comment->ends_with(c.comment)) << c.what << ": " << *comment;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

TEST(MinisignComment, FieldIsTakenWholeAndOnce)
{
    using upd::minisign::commentField;
    struct Case
    {
        const char* comment;
        const char* name;
        std::optional<std::string> value;
    };
    // Fields are separated by tabs and the name ends at the first colon, so "file:a:b" has the
    // value "a:b". The name must match whole, which rules out "xfile" and "filename". "file:" is
    // present with an empty value, which is not the same as absent.
    const std::vector<Case> cases = {
        { "timestamp:1700000000\tfile:a.htm\thashed", "timestamp", "1700000000" },
        { "timestamp:1700000000\tfile:a.htm\thashed", "file", "a.htm" },
        { "file:a:b", "file", "a:b" },
        { "file:", "file", "" },
        { "timestamp:1\tfile:a\tfile:b", "file", std::nullopt }, // two answers
        { "file:a.htm", "timestamp", std::nullopt },
        { "release 7", "file", std::nullopt },
        { "xfile:a", "file", std::nullopt },
        { "filename:a", "file", std::nullopt },
        { "file", "file", std::nullopt },
        { "", "file", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto got = commentField(c.comment, c.name);
        // The value is copied into a std::string so that both sides are the same optional type and
        // an empty value stays distinct from nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value)
            << c.comment << " / " << c.name;
    }
}

// Leaves out the reason argument for both outcomes; the refusal matters more, as that is where a
// reason would be written.
TEST_F(MinisignTest, ReasonIsOptional)
{
    const PublicKey a = key(material->pubA);
    EXPECT_TRUE(verifyBytes(a, material->sig("setup.exe"), material->sig("setup.exe.minisig")));
    EXPECT_FALSE(verifyBytes(a, material->sig("tampered.bin"), material->sig("tampered.bin.minisig")));
}

} // namespace
