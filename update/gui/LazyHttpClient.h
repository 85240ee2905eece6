#pragma once

#include "HttpClient.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

// An HttpClient made at its first request, so the window's first frame does not wait for the
// HTTP library's set-up. Until then it has no connection and nothing to close.
class LazyHttpClient : public upd::HttpClient
{
public:
    using Factory = std::function<std::unique_ptr<upd::HttpClient>()>;

    explicit LazyHttpClient(Factory make)
        : m_make(std::move(make))
    {
    }

    std::string get(const std::string& url) override { return client().get(url); }
    void getInto(const std::string& url, upd::BodySink& sink) override { client().getInto(url, sink); }
    bool connected() override { return m_client && m_client->connected(); }
    void disconnect() override
    {
        if (m_client)
            m_client->disconnect();
    }

private:
    upd::HttpClient& client()
    {
        if (!m_client) {
            m_client = m_make();
            // The window's handler, set on this client, sees the real one's waits.
            m_client->setProgressHandler([this] { return progress(); });
        }
        return *m_client;
    }

    Factory m_make;
    std::unique_ptr<upd::HttpClient> m_client;
};
