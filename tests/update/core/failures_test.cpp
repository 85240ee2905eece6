/*
 * Checks the text failureBoxText builds for the user: a heading chosen from the reasons of the
 * failed files, then a line for each listed file with its name and reason. The first test compares
 * whole texts, one for each kind of heading and mix of reasons. The second splits one long text at
 * its line breaks and checks single lines by index.
 */
#include "Failures.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using upd::FailedFile;
using upd::RowFailure;

namespace {

const std::string kRetry = "以下文件未能更新，请稍后再试：";

TEST(FailureBoxTest, FirstLineSaysWhetherAnotherTryCanHelp)
{
    struct Case
    {
        const char* name;
        std::vector<FailedFile> failed;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "ServerTrouble",
            { { "a.exe", RowFailure::Connection }, { "数据\\b.dat", RowFailure::HttpStatus },
                { "c.dat", RowFailure::HashMismatch } },
            kRetry + "\na.exe（连接服务器失败）\n数据\\b.dat（服务器未提供此文件）\nc.dat（文件内容不符）" },
        // One file a retry can mend is reason enough to say so.
        { "RefusedAndDisk", { { "..\\x", RowFailure::RefusedName }, { "d.dat", RowFailure::CannotWrite } },
            kRetry + "\n..\\x（文件名无效）\nd.dat（无法写入文件）" },
        { "EveryNameRefused", { { "..\\x", RowFailure::RefusedName }, { "C:\\y", RowFailure::RefusedName } },
            "升级服务器的文件列表有误，再试也无法更新。请与软件发布者联系。以下文件未能更新：\n..\\x（文件名无效）\nC:"
            "\\y（"
            "文件名无效）" },
        // Without a key nothing can ever install, whatever else went wrong.
        { "NoKey", { { "a.exe", RowFailure::Connection }, { "b.dat", RowFailure::NoKey } },
            "配置文件 zerv.ini 中没有可用的发布者公钥（PublisherKey），无法校验下载的文件。请与软件发布者联系。"
            "以下文件未能更新：\na.exe（连接服务器失败）\nb.dat（缺少发布者公钥）" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(upd::failureBoxText(c.failed), c.text) << c.name;
}

TEST(FailureBoxTest, LongListsAndLongNamesStaySmall)
{
    std::vector<FailedFile> failed;
    for (int i = 0; i < 3000; ++i)
        failed.push_back({ "f" + std::to_string(i) + ".dat", RowFailure::HttpStatus });
    // Entries 3 and 4 get overlong names, one of single-byte letters and one of multi-byte
    // characters. The heading is lines[0], so they appear as lines[4] and lines[5], both cut after
    // 48 characters whatever their byte length.
    failed[3].name = std::string(200, 'n');
    failed[4].name.clear();
    for (int i = 0; i < 100; ++i)
        failed[4].name += "歌";

    const std::string text = upd::failureBoxText(failed);
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        // For the last piece end is npos, and substr clamps the huge count to the rest of the
        // text.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Heading, listed files, closing count: with 20 files listed, 3000 - 20 leaves the 2980 named
    // in lines[21].
    ASSERT_EQ(lines.size(), 1 + upd::kListedInBox + 1);
    EXPECT_EQ(lines[0], kRetry);
    EXPECT_EQ(lines[1], "f0.dat（服务器未提供此文件）");
    EXPECT_EQ(lines[4], std::string(48, 'n') + "…（服务器未提供此文件）");
    std::string songs;
    for (int i = 0; i < 48; ++i)
        songs += "歌";
    EXPECT_EQ(lines[5], songs + "…（服务器未提供此文件）"); // cut between characters, never inside one
    EXPECT_EQ(lines[20], "f19.dat（服务器未提供此文件）");
    EXPECT_EQ(lines[21], "……等2980个文件");
}

} // namespace
