#pragma once

#include "FileDigest.h"
#include "FileFetch.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "ListIntake.h"
#include "ListedName.h"
#include "Minisign.h"
#include "NativeFile.h"
#include "Partials.h"
#include "ProgramTree.h"
#include "ServerList.h"
#include "TimeStamp.h"
#include "UpdateView.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

enum class CheckResult { Proceed, Failed, UpToDate };

// The update run behind the wizard's Next button: check, download pass and install.
class UpdateRun
{
public:
    // appPath ends in "/"; subSys is the "SubSys" value (GBK bytes).
    UpdateRun(UpdateView& view, HttpClient& http, std::string appPath, std::string subSys);

    // btn_nextClick. A request stopped by the progress handler ends the run at once.
    void run();
    CheckResult checkUpdateInfo();

    // The listed names of a check that goes on; an up-to-date check reads the list only as far as
    // its deciding stamp, and lists nothing.
    const std::vector<std::string>& fileList() const { return m_fileList; }
    // The last run ended because the user stopped a transfer.
    bool stopped() const { return m_stopped; }

    using Bytes = KnownSizeBytes;

private:
    // What the verified list says of one listed file, and how its download and install went; its
    // name is in m_names at the same place.
    struct Row
    {
        std::optional<FileDigest> digest; // size and hash from the verified list
        std::vector<PatchOffer> patches; // and the patches that make it from earlier versions
        std::unique_ptr<RowFault> failure; // the first thing that went wrong with it
        std::unique_ptr<native::FileInfo> installedNotListed; // as the download found it; rare, so not inline
    };

    // The check's steps.
    static TimeStamp installedStamp(InstalledRecord& record);
    Bytes fetchList(InstalledRecord& record, std::string& signature);
    Bytes fetchListCopy();
    CheckResult decide(Bytes body, TimeStamp installed, std::string signature);
    void takeList(StampWalk& walk, std::string_view body);
    void downloadPass();
    bool openTree();
    bool save(std::string_view relPath, std::string_view bytes) const;
    void download(std::size_t row, ProgramTree::Folders& folders);
    void install();
    void writeRecord();
    void reportOutcome();
    void startProgram();
    void fail(std::size_t row, RowFailure reason, std::string detail, std::vector<std::string> servers = {});
    std::filesystem::path inApp(const std::string& relPath) const;
    std::string listAddress() const;

    UpdateView& m_view;
    HttpClient& m_http;
    std::string m_appPath;
    std::string m_subSys;
    std::vector<std::string> m_fileList; // listed names (GBK), in list order
    std::vector<Row> m_rows; // the current download pass and install, in list order
    std::vector<ListedName> m_names; // their names
    Bytes m_pendingRecord; // list bytes that become update/update.ini after a clean install
    std::string m_pendingSignature; // and their signature, update/update.ini.minisig
    bool m_haveRecord = false;
    bool m_recordFailed = false; // the record could not be written
    // The publisher key; without one nothing is fetched or installed.
    std::optional<minisign::PublicKey> m_key;
    bool m_stopped = false;
    std::vector<Server> m_servers; // where the files are fetched from, the chosen one first
    // The program folder, opened from the check to the record, so no other run goes meanwhile;
    // why not, when it could not be.
    std::optional<ProgramTree> m_tree;
    std::string m_treeError;
    Partials m_partials; // the downloads kept part way, of this run and the ones before
};

} // namespace upd
