#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace upd {

class HttpError : public std::runtime_error
{
public:
    // What went wrong: the address, the connection or the exchange; a server's answer that is no
    // success; storing the body; or the progress handler asked to stop.
    enum class Kind { Connection, Refused, Write, Aborted };

    explicit HttpError(const std::string& what, Kind kind = Kind::Connection)
        : std::runtime_error(what)
        , m_kind(kind)
    {
    }
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// Takes the body of an accepted answer as it arrives.
class BodySink
{
public:
    virtual ~BodySink() = default;
    // False stops the transfer, which then fails with error().
    virtual bool write(const char* data, std::size_t size) = 0;
    virtual std::string error() const = 0;
    // Bytes of the body held already from an earlier transfer: the client asks for the rest only.
    virtual std::uint64_t resumeFrom() const { return 0; }
    // Before the body of an accepted answer, when resumeFrom() is not 0: where that body starts,
    // resumeFrom() for the rest asked for, 0 for a whole body. False stops the transfer.
    virtual bool restartAt(std::uint64_t at) { return at == 0; }
};

// The updater's HTTP client. Addresses are raw bytes (GBK): "http://host[:port]/path".
// Failures (connection, non-2xx, redirects, https, over-long header lines) throw HttpError.
class HttpClient
{
public:
    virtual ~HttpClient() = default;

    // The body of a successful GET.
    virtual std::string get(const std::string& url) = 0;
    // Streams the body of a successful GET into `sink`.
    virtual void getInto(const std::string& url, BodySink& sink) = 0;
    // True while a connection is open (and the peer has not closed it).
    virtual bool connected() = 0;
    virtual void disconnect() = 0;

    // Called often while a request runs (also while it waits), so the caller can keep its
    // window painted. Returning false ends the request at once: it throws HttpError (Aborted).
    void setProgressHandler(std::function<bool()> handler) { m_progress = std::move(handler); }

protected:
    bool progress() { return !m_progress || m_progress(); }

private:
    std::function<bool()> m_progress;
};

} // namespace upd
