#pragma once

#include "CookieJar.h"
#include "HttpClient.h"

#include <memory>

namespace upd {

// HttpClient on libcurl: one kept connection, our own header order and cookie jar,
// request targets sent byte for byte, no proxy, no redirects.
class CurlHttpClient : public HttpClient
{
public:
    CurlHttpClient();
    ~CurlHttpClient() override;

    std::string get(const std::string& url) override;
    void getInto(const std::string& url, BodySink& sink) override;
    bool connected() override;
    void disconnect() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace upd
