#pragma once

#include "HttpClient.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Stands in for the updater's HTTP client. With `answer` set, it answers every request and the
// test sets isConnected itself; otherwise each address takes its next answer from the table (the
// last one sticks), an address not in it is refused with a 404, and any answer leaves the client
// connected, as a real one is once it has dialled.
class FakeHttp : public upd::HttpClient
{
public:
    using Answer = std::optional<std::string>; // nullopt: the request fails

    void serve(const std::string& url, std::vector<Answer> answers) { m_table[url] = { std::move(answers), 0 }; }
    void serve(const std::string& url, const std::string& body) { serve(url, { Answer(body) }); }
    void refuse(const std::string& url) { serve(url, { Answer() }); }

    std::string get(const std::string& url) override
    {
        if (onRequest)
            onRequest(url);
        requests.push_back(url);
        if (url == stopAt)
            throw upd::HttpError("stopped", upd::HttpError::Kind::Aborted);
        if (answer)
            return answer(url);
        isConnected = true;
        return fromTable(url);
    }

    void getInto(const std::string& url, upd::BodySink& sink) override
    {
        const std::string body = get(url);
        if (!sink.write(body.data(), body.size()))
            throw upd::HttpError(sink.error(), upd::HttpError::Kind::Write);
    }

    bool connected() override { return isConnected; }
    void disconnect() override
    {
        ++disconnects;
        if (disconnectThrows)
            throw upd::HttpError("already gone");
        isConnected = false;
    }
    // What a real client does while it waits: hand the caller's progress handler its turn.
    bool waiting() { return progress(); }

    std::vector<std::string> requests;
    std::function<std::string(const std::string&)> answer;
    std::function<void(const std::string&)> onRequest;
    std::string stopAt; // the progress handler says stop while this address is asked for
    bool isConnected = false;
    bool disconnectThrows = false;
    int disconnects = 0;

private:
    std::string fromTable(const std::string& url)
    {
        const auto it = m_table.find(url);
        if (it == m_table.end() || it->second.answers.empty())
            throw upd::HttpError("404 " + url, upd::HttpError::Kind::Refused);
        Served& s = it->second;
        const Answer& a = s.answers[std::min(s.next++, s.answers.size() - 1)];
        if (!a)
            throw upd::HttpError("failed " + url);
        return *a;
    }

    struct Served
    {
        std::vector<Answer> answers;
        std::size_t next;
    };
    std::map<std::string, Served> m_table;
};
