/*
 * Checks who may vouch for a list and what its signature says about time, using signatures made by
 * the real minisign program. SetUp makes two key pairs and writes one list file; sign() runs
 * minisign on that file and returns the signature text, which the tests hand to verify() or
 * recordSignedTime() together with list bytes, a key and a name they choose. Changing one of those
 * inputs at a time gives one reason for refusal at a time. Without minisign installed the tests
 * are skipped.
 */
#include "SignedList.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace signedlist = upd::signedlist;

namespace {

// The signature covers the exact bytes, line ends included, so this text is written to the file
// and passed to the checks without conversion.
const std::string kList = "[melvora.exe]\r\ndatetime=2024-1-2\r\nsize=4\r\nblake2b=00\r\n";

class SignedListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body, so no test runs with keys that were never
        // made.
        if (!testrun::onPath("minisign"))
            GTEST_SKIP() << "minisign is not installed";
        // -W makes a key without a password, so minisign asks for nothing when it makes the pair
        // or signs with it.
        for (const char* name : { "a", "b" }) {
            const auto pub = dir.path() / (std::string(name) + ".pub");
            ASSERT_EQ(testrun::run({ "minisign", "-G", "-W", "-p", pub.string(), "-s",
                          (dir.path() / (std::string(name) + ".key")).string() }),
                0);
            const std::string text = dir.read(std::string(name) + ".pub");
            // The public key file is a comment line followed by the key in base64. The key is 42
            // bytes (2 for the algorithm, 8 for the key id, 32 for the key itself), which makes 42
            // / 3 x 4 = 56 characters; the line end after them is left out.
            const auto k = upd::minisign::parsePublicKey(text.substr(text.find('\n') + 1, 56));
            ASSERT_TRUE(k);
            (name[0] == 'a' ? keyA : keyB) = *k;
        }
        dir.write("music.htm", kList);
    }

    // The signature minisign writes for music.htm; no comment given means minisign's own.
    std::string sign(std::vector<std::string> extra = {}, const std::string& key = "a")
    {
        // minisign signs music.htm as it is on disk, which is kList since SetUp, and puts the
        // signature beside it. Each call overwrites that file, but the text was already returned
        // to the caller, so earlier signatures stay usable.
        std::vector<std::string> argv { "minisign", "-S", "-s", (dir.path() / (key + ".key")).string(), "-m",
            (dir.path() / "music.htm").string() };
        argv.insert(argv.end(), extra.begin(), extra.end());
        EXPECT_EQ(testrun::run(argv), 0);
        return dir.read("music.htm.minisig");
    }

    TempDir dir;
    upd::minisign::PublicKey keyA, keyB;
};

TEST_F(SignedListTest, VerifiesTheListAndGivesItsSignedTime)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> signArgs;
        // The list, name and signer default to a matching set. `list` is what verify() is given,
        // not what is signed, and that gap is how the "list changed" case gets a signature for
        // other bytes.
        std::string list = kList;
        std::string listName = "music.htm";
        std::string signer = "a";
        std::optional<std::int64_t> time; // nullopt: refused
        const char* why = "";
    };
    const std::string ours = signedlist::trustedComment(1700000123, "music.htm");
    // The trusted comment must hold exactly one usable time and the full list name. Letter case in
    // the name does not count, but "music" is not accepted for "music.htm", and a time of 0 is a
    // real value, distinct from no time at all.
    const std::vector<Case> cases = {
        { "update-publish's comment", { "-t", ours }, kList, "music.htm", "a", 1700000123 },
        { "list name in another letter case", { "-t", ours }, kList, "Music.HTM", "a", 1700000123 },
        { "legacy form", { "-l", "-t", ours }, kList, "music.htm", "a", 1700000123 },
        { "a signed time of 0", { "-t", signedlist::trustedComment(0, "music.htm") }, kList, "music.htm", "a", 0 },
        { "list changed", { "-t", ours }, kList + "[evil.exe]\r\n", "music.htm", "a", std::nullopt, "match" },
        { "another subsystem's list", { "-t", ours }, kList, "radio.htm", "a", std::nullopt, "another list" },
        { "other key", { "-t", ours }, kList, "music.htm", "b", std::nullopt, "another key" },
        { "no signed time", { "-t", "file:music.htm" }, kList, "music.htm", "a", std::nullopt, "signed time" },
        { "signed time not a number", { "-t", "timestamp:soon\tfile:music.htm" }, kList, "music.htm", "a", std::nullopt,
            "signed time" },
        { "negative signed time", { "-t", "timestamp:-5\tfile:music.htm" }, kList, "music.htm", "a", std::nullopt,
            "signed time" },
        { "two signed times", { "-t", "timestamp:1\ttimestamp:9\tfile:music.htm" }, kList, "music.htm", "a",
            std::nullopt, "signed time" },
        { "no list name", { "-t", "timestamp:1" }, kList, "music.htm", "a", std::nullopt, "another list" },
        { "list name a prefix", { "-t", "timestamp:1\tfile:music" }, kList, "music.htm", "a", std::nullopt,
            "another list" },
    };
    for (const auto& c : cases) {
        const std::string signature = sign(c.signArgs, c.signer);
        std::string why;
        const auto got = signedlist::verify(keyA, c.list, signature, c.listName, &why);
        // An ASSERT, because the branches below read `*c.time` when there is a result; the two
        // must agree on whether one exists.
        ASSERT_EQ(got.has_value(), c.time.has_value()) << c.what << ": " << why;
        if (got)
            EXPECT_EQ(got->signedTime, *c.time) << c.what;
        else
            EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// minisign's default comment ("timestamp:N\tfile:NAME\thashed") is a valid list signature too,
// so a list signed by hand with "minisign -Sm NAME.htm" works.
TEST_F(SignedListTest, MinisignsOwnCommentCarriesTheSignedTime)
{
    // The time comes from minisign's own clock reading in whole seconds, so it is boxed in between
    // one reading before the signing and one after the check.
    const auto before = std::time(nullptr);
    const auto got = signedlist::verify(keyA, kList, sign(), "music.htm");
    ASSERT_TRUE(got);
    EXPECT_GE(got->signedTime, before);
    EXPECT_LE(got->signedTime, std::time(nullptr));
}

TEST_F(SignedListTest, RecordSignedTime)
{
    // recordSignedTime gives 42 back as a plain number. It takes no list name, unlike verify(),
    // which is why the signature naming old.htm below is accepted.
    const std::string signature = sign({ "-t", signedlist::trustedComment(42, "music.htm") });
    EXPECT_EQ(signedlist::recordSignedTime(keyA, kList, signature), 42);
    // The record need not be this subsystem's list: the time is all it gives.
    EXPECT_EQ(signedlist::recordSignedTime(keyA, kList, sign({ "-t", "timestamp:43\tfile:old.htm" })), 43);
    // One added space is enough to make the bytes differ from those signed. This and the next
    // three calls show that changed bytes, another key, an empty signature and a comment without a
    // time each give no time.
    EXPECT_EQ(signedlist::recordSignedTime(keyA, kList + " ", signature), std::nullopt);
    EXPECT_EQ(signedlist::recordSignedTime(keyB, kList, signature), std::nullopt);
    EXPECT_EQ(signedlist::recordSignedTime(keyA, kList, ""), std::nullopt);
    EXPECT_EQ(signedlist::recordSignedTime(keyA, kList, sign({ "-t", "file:music.htm" })), std::nullopt);
}

} // namespace
