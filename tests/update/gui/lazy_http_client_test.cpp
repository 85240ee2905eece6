// The window's HTTP client made at the first request: nothing is made before, the real client
// gets every call after, and the window's progress handler still reaches the waits inside it.

#include "LazyHttpClient.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Records what reaches it; a request asks the progress handler once, as a waiting one would.
class FakeClient : public upd::HttpClient
{
public:
    explicit FakeClient(std::vector<std::string>& calls)
        : m_calls(calls)
    {
    }
    std::string get(const std::string& url) override
    {
        m_calls.push_back("get " + url);
        wait();
        m_open = true;
        return "body of " + url;
    }
    void getInto(const std::string& url, upd::BodySink& sink) override
    {
        m_calls.push_back("getInto " + url);
        wait();
        m_open = true;
        sink.write("x", 1);
    }
    bool connected() override { return m_open; }
    void disconnect() override
    {
        m_calls.push_back("disconnect");
        m_open = false;
    }

private:
    void wait()
    {
        if (!progress())
            throw upd::HttpError("stopped", upd::HttpError::Kind::Aborted);
    }
    std::vector<std::string>& m_calls;
    bool m_open = false;
};

class CountingSink : public upd::BodySink
{
public:
    bool write(const char*, std::size_t size) override
    {
        bytes += size;
        return true;
    }
    std::string error() const override { return {}; }
    std::size_t bytes = 0;
};

struct Lazy
{
    std::vector<std::string> calls;
    int made = 0;
    LazyHttpClient client { [this] {
        ++made;
        return std::make_unique<FakeClient>(calls);
    } };
};

TEST(LazyHttpClient, MakesTheClientAtTheFirstRequestOnlyAndForwardsEveryCall)
{
    Lazy lazy;
    // Before any request: no connection, nothing to close, nothing made.
    EXPECT_FALSE(lazy.client.connected());
    lazy.client.disconnect();
    EXPECT_EQ(lazy.made, 0);
    EXPECT_TRUE(lazy.calls.empty());

    EXPECT_EQ(lazy.client.get("http://h/a"), "body of http://h/a");
    EXPECT_TRUE(lazy.client.connected());
    CountingSink sink;
    lazy.client.getInto("http://h/b", sink);
    EXPECT_EQ(sink.bytes, 1u);
    lazy.client.disconnect();
    EXPECT_FALSE(lazy.client.connected());

    EXPECT_EQ(lazy.made, 1);
    EXPECT_EQ(lazy.calls, (std::vector<std::string> { "get http://h/a", "getInto http://h/b", "disconnect" }));
}

TEST(LazyHttpClient, TheWindowsProgressHandlerSeesTheRealClientsWaitsAndCanStopThem)
{
    Lazy lazy;
    int asked = 0;
    bool goOn = true;
    // Set before the real client exists, as the window does when it is made.
    lazy.client.setProgressHandler([&] {
        ++asked;
        return goOn;
    });
    lazy.client.get("http://h/a");
    EXPECT_EQ(asked, 1);

    goOn = false;
    try {
        lazy.client.get("http://h/b");
        FAIL() << "a stopped request must throw";
    } catch (const upd::HttpError& e) {
        EXPECT_EQ(e.kind(), upd::HttpError::Kind::Aborted);
    }
    EXPECT_EQ(asked, 2);
}

} // namespace
