#include "IniFile.h"
#include "NativeFile.h"
#include "Patch.h"
#include "SafeFile.h"
#include "ServerList.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/ZstdPatch.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string randomText(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = char(rng());
    return s;
}

void writeFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const unsigned char> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const unsigned char*>(s.data()), s.size() };
}

class PatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reference = randomText(300000, 1);
        target = reference;
        target.replace(1000, 50, randomText(50, 2));
        target.insert(150000, "put in");
        writeFile(dir.path() / "ref", reference);
        writeFile(dir.path() / "new", target);
        ASSERT_TRUE(makeZstdPatch(dir.path() / "ref", dir.path() / "new", dir.path() / "patch"));
        patch = readFile(dir.path() / "patch");
    }

    bool applyTo(const std::string& ref, const std::string& p, std::size_t size, std::string* out = nullptr)
    {
        std::string result(size, '\0');
        std::string why;
        const bool ok = upd::patch::apply(
            bytesOf(ref), bytesOf(p), { reinterpret_cast<unsigned char*>(result.data()), result.size() }, &why);
        EXPECT_TRUE(ok || !why.empty());
        if (out)
            *out = result;
        return ok;
    }

    TempDir dir;
    std::string reference, target, patch;
};

// What the zstd tool makes applies; anything not exactly that patch for exactly that output fails.
TEST_F(PatchTest, AppliesOnlyTheWholePatchToItsReference)
{
    ASSERT_LT(patch.size(), 2000u);
    std::string out;
    EXPECT_TRUE(applyTo(reference, patch, target.size(), &out));
    EXPECT_TRUE(out == target);

    struct Case
    {
        const char* name;
        std::string ref, patch;
        std::size_t size;
    };
    const Case cases[] = {
        { "another reference", randomText(300000, 3), patch, target.size() },
        { "cut short", reference, patch.substr(0, patch.size() - 5), target.size() },
        { "bytes after it", reference, patch + "x", target.size() },
        { "room for less", reference, patch, target.size() - 1 },
        { "room for more", reference, patch, target.size() + 1 },
        { "no patch", reference, "not zstd at all", target.size() },
        { "empty", reference, "", target.size() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        // A reference off by one byte may still decode: then the bytes differ, which the hash catches.
        if (applyTo(c.ref, c.patch, c.size, &result)) {
            EXPECT_FALSE(result == target);
        }
    }
}

// From files: the output file is given its room and holds the target after.
TEST_F(PatchTest, AppliesBetweenFiles)
{
    const upd::UniqueFd ref = std::move(upd::native::openForReading(dir.path() / "ref").fd);
    const upd::UniqueFd p = std::move(upd::native::openForReading(dir.path() / "patch").fd);
    const upd::UniqueFd folder = upd::native::openFolderPath(dir.path());
    bool exists = false;
    const upd::UniqueFd out = upd::native::createNewAt(folder.get(), "out", 0644, exists);
    ASSERT_TRUE(ref && p && out);
    int calls = 0;
    upd::patch::applyFiles(ref.get(), p.get(), out.get(), target.size(), [&] { ++calls; });
    // Read through the handle: on Windows a file made for renaming is shared with no one who
    // could not rename it too.
    EXPECT_EQ(upd::safefile::readStart(out.get(), target.size() + 1), target);
    EXPECT_THROW(upd::patch::applyFiles(p.get(), p.get(), out.get(), target.size()), upd::FileError);
}

// A list with patch keys reads as before for a reader that knows only the file's own keys, and
// its patches read back as written.
TEST(ServerListTest, PatchKeysAreInvisibleToTheOldKeysAndReadBack)
{
    upd::FileDigest file { 42, {} }, patch { 7, {} };
    file.blake2b.fill(0x11);
    patch.blake2b.fill(0x22);
    upd::FileDigest::Hash base;
    base.fill(0x33);
    const std::vector<upd::ListEntry> entries { { "melvora.exe", upd::TimeStamp {}, file, { { base, patch } } },
        { "data\\songs.dat", upd::TimeStamp {}, file, {} } };
    const std::string text = upd::formatList(entries);
    const auto ini = upd::IniFile::parse(text);

    // What an updater without patches reads: the sections, their stamps, sizes and hashes.
    EXPECT_EQ(ini.sections(), (std::vector<std::string> { "melvora.exe", "data\\songs.dat" }));
    EXPECT_EQ(ini.readString("melvora.exe", "datetime", "none"), upd::TimeStamp {}.format());
    EXPECT_EQ(ini.readString("melvora.exe", "size", ""), "42");
    EXPECT_EQ(ini.readString("melvora.exe", "blake2b", ""), std::string(64, '1'));
    EXPECT_EQ(upd::digestFromSection(ini, "melvora.exe"), file);

    EXPECT_EQ(upd::patchesFromSection(ini, "melvora.exe"), (std::vector<upd::PatchOffer> { { base, patch } }));
    EXPECT_TRUE(upd::patchesFromSection(ini, "data\\songs.dat").empty());
    EXPECT_EQ(upd::patchPath(patch.blake2b), "_patches/" + std::string(64, '2') + ".zst");

    // A patch with a key missing ends the patches there.
    const auto cut = upd::IniFile::parse(
        text.substr(0, text.find("patch1-blake2b")) + "patch2-from=" + std::string(64, '3') + "\r\n");
    EXPECT_TRUE(upd::patchesFromSection(cut, "melvora.exe").empty());
}

} // namespace
