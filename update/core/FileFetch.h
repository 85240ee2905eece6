#pragma once

#include "Failures.h"
#include "FileDigest.h"
#include "HttpClient.h"
#include "ListedName.h"
#include "Partials.h"
#include "ProgramTree.h"
#include "SafeFile.h"
#include "ServerList.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace upd {

// A server the files may come from. Every file is checked against the verified list, so any
// server of zerv.ini may serve it.
struct Server
{
    std::string address; // GBK, ends in "/"
    std::string shown; // UTF-8: its name in zerv.ini, or its address when it has none there
};

// The chosen server first, then the others of zerv.ini's [update] in their order, each once.
std::vector<Server> serversFor(const std::string& appPath, const std::string& chosen);

// The row's reason for what went wrong with a file or a transfer.
RowFailure reasonOf(FileFault fault);
RowFailure reasonOf(const HttpError& e);
// The user ended the transfer: the run ends at once, with nothing more done or told.
bool isStop(const HttpError& e);

// Puts one listed file into update/ as the list gives it, or finds it installed as listed already:
// a patch from the installed version first (from the chosen server; its failure only told through
// `notice`), then the whole file from each server in turn until one serves it right. nullopt when
// done; else the first fault, with what every server asked said and their names. Throws HttpError
// (Aborted) when the user stops the transfer. The folders it opens stay in `folders`, for the next
// files in them. With `notListed`, an installed file whose bytes were read and found not to be the
// listed ones is told there, as it was when read.
std::optional<RowFault> fetchFile(HttpClient& http, const ProgramTree& tree, Partials& partials,
    const std::vector<Server>& servers, const ListedName& name, const FileDigest& want,
    const std::vector<PatchOffer>& patches, const std::function<void()>& pump,
    const std::function<void(const std::string&)>& notice, ProgramTree::Folders& folders,
    std::unique_ptr<native::FileInfo>* notListed = nullptr);

} // namespace upd
