/*
 * Checks how a typed program name is sorted into a kind of start and a target, given the folder
 * relative names count from. A temporary folder gets a script, a text file, a binary and a
 * subfolder, and a table of names is put through upd::programStartFor. Each row compares the kind
 * and the exact target text, so a name that is refused must also come back with an empty target.
 */
#include "PathText.h"
#include "ProgramStart.h"
#include "support/TempDir.h"
#include "support/TestPlatform.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Kind = upd::ProgramStart::Kind;

namespace {

TEST(ProgramStartTest, TakesNamesAsTheDesktopsOpenWould)
{
    TempDir dir;
    dir.write("run.sh", "#!/bin/sh\n");
    fs::permissions(dir.path() / "run.sh", fs::perms(0755));
    dir.write("notes.txt", "text");
    // The literal is split because E is a hex digit: written in one piece, the escape would run on
    // past 7F.
    dir.write("sub/tool",
        "\x7F"
        "ELF");
    fs::permissions(dir.path() / "sub/tool", fs::perms(0700));
    fs::create_directory(dir.path() / "folder");
    // Builds the expected target as a full path without dot parts, so the "./sub/../run.sh" row
    // passes only if the result was normalised to the same text as plain "run.sh".
    const auto in = [&](const std::string& rel) { return upd::textOf((dir.path() / rel).lexically_normal()); };
    // Windows starts programs by their extension, not by run bits (see the Windows file layer's
    // own test): there these two are files to open.
    const Kind byBits = testplatform::cannotKeepModes().empty() ? Kind::Execute : Kind::OpenFile;

    struct Case
    {
        std::string exe;
        Kind kind;
        std::string target;
    };
    const std::vector<Case> cases = {
        { "", Kind::Nothing, "" },
        { "run.sh", byBits, in("run.sh") }, // from the current folder
        { "./sub/../run.sh", byBits, in("run.sh") },
        { upd::textOf(dir.path()) + "/sub/tool", byBits, in("sub/tool") },
        { "notes.txt", Kind::OpenFile, in("notes.txt") },
        { "http://example.org/page?a=1", Kind::OpenAddress, "http://example.org/page?a=1" },
        { "HTTPS://example.org/", Kind::OpenAddress, "HTTPS://example.org/" },
        { "file:///usr/share/doc", Kind::OpenAddress, "file:///usr/share/doc" },
        // Never made into an address: no such file, no such scheme.
        { "melvora.exe", Kind::Nothing, "" },
        { "www.example.org", Kind::Nothing, "" },
        { "mailto:someone@example.org", Kind::Nothing, "" },
        { "javascript:alert(1)", Kind::Nothing, "" },
        { "http:", Kind::Nothing, "" },
        { "folder", Kind::Nothing, "" },
        { "run.sh --flag", Kind::Nothing, "" },
    };
    for (const Case& c : cases) {
        const upd::ProgramStart start = upd::programStartFor(c.exe, dir.path());
        EXPECT_EQ(start.kind, c.kind) << c.exe;
        EXPECT_EQ(start.target, c.target) << c.exe;
    }
}

} // namespace
