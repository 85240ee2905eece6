/*
 * Checks the size and BLAKE2b hash that describe a listed file: computing them, writing and
 * parsing them as text, reading them from a list section, and comparing them with an open file.
 * The first test ties digestOf to fixed hashes, and the later ones use it for their expected
 * values. The last test works on descriptors and covers offsets, wrong sizes, a pipe and a file
 * renamed while open.
 */
#include "FileDigest.h"
#include "IniFile.h"
#include "NativeFile.h"
#include "SafeFile.h"
#include "ServerList.h"
#include "TreeBytes.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using upd::FileDigest;
namespace digest = upd::digest;

namespace {

const std::string kEmptyHash = "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8";
const std::string kAbcHash = "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319";

// Keeps only the descriptor from the result of the open. A failed open shows as an empty UniqueFd,
// which callers assert on before use.
upd::UniqueFd openToRead(const std::filesystem::path& p)
{
    return std::move(upd::native::openForReading(p).fd);
}

TEST(FileDigestTest, KnownHashesAndHexRoundTrip)
{
    EXPECT_EQ(digest::toHex(digestOf("").blake2b), kEmptyHash);
    EXPECT_EQ(digest::toHex(digestOf("abc").blake2b), kAbcHash);
    EXPECT_EQ(digestOf("abc").size, 3u);
    // Fed in pieces, the same hash.
    upd::DigestBuilder pieces;
    pieces.add("a", 1);
    pieces.add("bc", 2);
    EXPECT_EQ(pieces.finish(), digestOf("abc"));
    EXPECT_EQ(digest::parseHex(kAbcHash), digestOf("abc").blake2b);
}

TEST(FileDigestTest, ParsesOnlyWellFormedKeys)
{
    struct Case
    {
        const char* label;
        std::string size, hash;
        bool valid;
    };
    // The same digits as kAbcHash, so letter case is the only reason to reject it.
    const std::string upper = "BDDD813C634239723171EF3FEE98579B94964E3BB1CB3E427262C8C068D52319";
    // The largest size is 2^64 - 1, which still fits 64 bits; the next row is one more and has to
    // be rejected instead of wrapping to 0.
    const std::vector<Case> cases = {
        { "as written by the publisher", "3", kAbcHash, true },
        { "zero size", "0", kEmptyHash, true },
        { "largest size", "18446744073709551615", kAbcHash, true },
        { "size past 64 bits", "18446744073709551616", kAbcHash, false },
        { "negative size", "-1", kAbcHash, false },
        { "size with a sign", "+3", kAbcHash, false },
        { "size in hex", "0x3", kAbcHash, false },
        { "size with a unit", "3B", kAbcHash, false },
        { "no size", "", kAbcHash, false },
        { "upper-case hash", "3", upper, false },
        { "hash one digit short", "3", kAbcHash.substr(1), false },
        { "hash one digit long", "3", kAbcHash + "0", false },
        { "hash with a non-digit", "3", "g" + kAbcHash.substr(1), false },
        { "no hash", "3", "", false },
    };
    for (const Case& c : cases) {
        std::string text = "[melvora.exe]\ndatetime=2021-3-4\n";
        // An empty field leaves the whole line out, so these rows test a missing key and not a key
        // with an empty value.
        if (!c.size.empty())
            text += std::string(upd::list::kSizeKey) + "=" + c.size + "\n";
        if (!c.hash.empty())
            text += std::string(upd::list::kBlake2bKey) + "=" + c.hash + "\n";
        const auto d = upd::digestFromSection(upd::IniFile::parse(text), "melvora.exe");
        EXPECT_EQ(d.has_value(), c.valid) << c.label;
        // Checking c.valid too keeps a wrongly accepted row from dereferencing the empty result of
        // parseSize.
        if (d && c.valid) {
            EXPECT_EQ(d->size, *digest::parseSize(c.size)) << c.label;
            EXPECT_EQ(digest::toHex(d->blake2b), c.hash) << c.label;
        }
    }
    EXPECT_FALSE(upd::digestFromSection(upd::IniFile::parse("[other]\nsize=3\n"), "melvora.exe"));
}

TEST(FileDigestTest, MatchesFromTheDescriptorOnly)
{
    TempDir dir;
    // 786439 bytes: three full blocks of 256 KiB and a tail of 7, so a reader has to handle
    // several reads and a short last one.
    const std::string bytes = pattern(3 * 256 * 1024 + 7);
    const FileDigest want = digestOf(bytes);
    FileDigest otherHash = want;
    // Changes the last of the 32 hash bytes, so a comparison that stops early would miss it.
    otherHash.blake2b[31] ^= 1;
    FileDigest longer = want, shorter = want;
    ++longer.size;
    --shorter.size;

    struct Case
    {
        const char* label;
        std::string content;
        FileDigest digest;
        bool matches;
    };
    std::string flipped = bytes;
    // Index 262144 is the first byte after the first 256 KiB block.
    flipped[256 * 1024] ^= 0x40;
    const std::vector<Case> cases = {
        { "same bytes", bytes, want, true },
        { "one byte flipped past the first buffer", flipped, want, false },
        { "other listed hash", bytes, otherHash, false },
        { "listed one byte longer", bytes, longer, false },
        { "listed one byte shorter", bytes, shorter, false },
        { "empty file", "", digestOf(""), true },
        { "small file, one read", "abc", digestOf("abc"), true },
        { "small file one byte longer than listed", "abcd", digestOf("abc"), false },
        { "small file one byte shorter than listed", "ab", digestOf("abc"), false },
    };
    for (const Case& c : cases) {
        const auto p = dir.write("f", c.content);
        const upd::UniqueFd f = openToRead(p);
        ASSERT_TRUE(f);
        // The descriptor's offset is neither used nor moved.
        ASSERT_TRUE(upd::safefile::seekTo(f.get(), 5));
        EXPECT_EQ(upd::matches(f.get(), c.digest), c.matches) << c.label;
        // Without the size asked first, the read one byte past it alone tells a longer file.
        EXPECT_EQ(upd::regularMatches(f.get(), c.digest), c.matches) << c.label;
        EXPECT_EQ(testplatform::positionOf(f.get()), 5u) << c.label;
        if (c.matches) {
            EXPECT_EQ(upd::digestOf(f.get()), c.digest) << c.label;
            // A size found before the file changed never cuts the hash short nor stretches it.
            for (const std::uint64_t found : { c.digest.size, c.digest.size + 1, c.digest.size / 2 })
                EXPECT_EQ(upd::digestOf(f.get(), found), c.digest) << c.label << ", found " << found;
        }
    }

    upd::NativeHandle readFd {}, writeFd {};
    ASSERT_TRUE(testplatform::makePipe(readFd, writeFd));
    const upd::UniqueFd readEnd(readFd), writeEnd(writeFd);
    // An empty pipe holds no bytes either, yet it must not pass for the listed empty file.
    EXPECT_FALSE(upd::matches(readEnd.get(), digestOf("")));

    // What counts is the open file, not the name it had.
    // (Windows renames no file over one that is open, but lets an open file be renamed away.)
    if (const std::string why = testplatform::cannotReopenWhatIsOpen(); !why.empty())
        GTEST_SKIP() << why;
    const auto p = dir.write("f", bytes);
    const upd::UniqueFd f = openToRead(p);
    ASSERT_TRUE(f);
    dir.write("g", flipped);
    // After both renames the name "f" leads to the flipped bytes while the descriptor still refers
    // to the original file, so a check that went back to the name would fail.
    std::filesystem::rename(dir.path() / "f", dir.path() / "f.old");
    std::filesystem::rename(dir.path() / "g", dir.path() / "f");
    EXPECT_TRUE(upd::matches(f.get(), want));
}

} // namespace
