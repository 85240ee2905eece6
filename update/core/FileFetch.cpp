#include "FileFetch.h"

#include "Config.h"
#include "FileSink.h"
#include "Gbk.h"
#include "PatchedFetch.h"

#include <algorithm>

namespace upd {
namespace {

std::string withSlash(std::string address)
{
    if (address.empty() || address.back() != '/')
        address += '/';
    return address;
}

// A failure that another server may not have: the connection, its answer or the bytes it sent.
bool anotherServerMayHelp(RowFailure reason)
{
    return reason == RowFailure::Connection || reason == RowFailure::HttpStatus || reason == RowFailure::SizeMismatch
        || reason == RowFailure::HashMismatch;
}

// Nothing is fetched for a file installed as listed; a patch from the installed version comes
// before the whole file, which follows quietly when the patch fails.
bool alreadyOrPatched(HttpClient& http, const ProgramTree& tree, const std::string& base, const ListedName& name,
    const FileDigest& want, const std::vector<PatchOffer>& patches, const std::function<void()>& pump,
    const std::function<void(const std::string&)>& notice, ProgramTree::Folders& folders,
    std::unique_ptr<native::FileInfo>* notListed)
{
    // Without a patch that could apply, only a file of the listed size can be the listed one:
    // the others are not read.
    const auto installed = readInstalled(
        tree, name.relPath, mayPatch(patches, want) ? std::nullopt : std::optional<std::uint64_t>(want.size), &folders);
    if (!installed)
        return false;
    if (installed->digest == want)
        return true;
    if (notListed)
        *notListed = std::make_unique<native::FileInfo>(installed->info);
    const PatchOffer* offer = patchFor(patches, installed->digest, want);
    if (!offer)
        return false;
    const std::string url = base + patchPath(offer->patch.blake2b);
    try {
        fetchPatched(http, tree, url, name.relPath, want, *offer, *installed, pump, &folders);
        return true;
    } catch (const HttpError& e) {
        if (isStop(e))
            throw;
        notice("the patch " + gbk::toUtf8Lossy(url) + " failed (" + e.what() + "); fetching the whole file");
    } catch (const std::exception& e) {
        notice("the patch " + gbk::toUtf8Lossy(url) + " failed (" + e.what() + "); fetching the whole file");
    }
    return false;
}

} // namespace

std::vector<Server> serversFor(const std::string& appPath, const std::string& chosen)
{
    std::vector<Server> servers;
    std::vector<ServerLine> lines;
    try {
        lines = Config::load(appPath).servers;
    } catch (const std::exception&) {
        // the chosen server alone
    }
    std::string chosenShown = gbk::toUtf8Lossy(chosen);
    for (const auto& line : lines) {
        if (withSlash(line.address) == chosen) {
            chosenShown = gbk::toUtf8Lossy(line.name);
            break;
        }
    }
    servers.push_back({ chosen, chosenShown });
    for (const auto& line : lines) {
        const std::string address = withSlash(line.address);
        const bool seen
            = std::any_of(servers.begin(), servers.end(), [&](const Server& s) { return s.address == address; });
        if (!seen && address.size() > std::string_view("http:///").size())
            servers.push_back({ address, gbk::toUtf8Lossy(line.name) });
    }
    return servers;
}

RowFailure reasonOf(FileFault fault)
{
    switch (fault) {
    case FileFault::SizeMismatch:
    case FileFault::TooLong:
        return RowFailure::SizeMismatch;
    case FileFault::HashMismatch:
        return RowFailure::HashMismatch;
    case FileFault::NoDigest:
        return RowFailure::SignatureMismatch;
    // the folder on the way is a link, or what is there is no file: the installation's own
    // trouble, not the list's
    case FileFault::SymlinkedFolder:
    case FileFault::NotAFolder:
    case FileFault::NotRegularFile:
    case FileFault::Missing:
    case FileFault::CannotRead:
    case FileFault::CannotWrite:
    case FileFault::Busy:
        break;
    }
    return RowFailure::CannotWrite;
}

// The user ended the transfer: the run ends at once, with nothing more done or told.
bool isStop(const HttpError& e)
{
    return e.kind() == HttpError::Kind::Aborted;
}

RowFailure reasonOf(const HttpError& e)
{
    switch (e.kind()) {
    case HttpError::Kind::Refused:
        return RowFailure::HttpStatus;
    case HttpError::Kind::Write:
        return RowFailure::CannotWrite;
    case HttpError::Kind::Connection:
    case HttpError::Kind::Aborted:
        break;
    }
    return RowFailure::Connection;
}

std::optional<RowFault> fetchFile(HttpClient& http, const ProgramTree& tree, Partials& partials,
    const std::vector<Server>& servers, const ListedName& name, const FileDigest& want,
    const std::vector<PatchOffer>& patches, const std::function<void()>& pump,
    const std::function<void(const std::string&)>& notice, ProgramTree::Folders& folders,
    std::unique_ptr<native::FileInfo>* notListed)
{
    if (alreadyOrPatched(http, tree, servers.front().address, name, want, patches, pump, notice, folders, notListed))
        return std::nullopt;
    // The first failure is the row's reason; the others only add to what is told.
    std::optional<RowFault> first;
    for (const Server& server : servers) {
        std::optional<RowFault> now;
        try {
            fetchVerified(http, tree, server.address + name.listed, name.relPath, want, &partials, &folders);
            return std::nullopt;
        } catch (const FileError& e) {
            now = RowFault { reasonOf(e.fault()), e.what(), {} };
        } catch (const HttpError& e) {
            if (isStop(e))
                throw;
            now = RowFault { reasonOf(e), e.what(), {} };
        } catch (const std::exception& e) {
            now = RowFault { RowFailure::CannotWrite, e.what(), {} };
        }
        if (!first)
            first = RowFault { now->reason, {}, {} };
        first->detail += (first->detail.empty() ? "" : "; ") + ("from " + server.shown + ": " + now->detail);
        first->servers.push_back(server.shown);
        if (!anotherServerMayHelp(now->reason))
            break;
    }
    return first;
}

} // namespace upd
