#pragma once

#include "FileDigest.h"
#include "HttpClient.h"
#include "IniFile.h"
#include "ListedName.h"
#include "Minisign.h"
#include "ProgramTree.h"
#include "UpdateView.h"

#include <filesystem>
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
    // One listed file of the download pass and the install.
    struct Row
    {
        ListedName name;
        std::optional<RowFault> failure; // the first thing that went wrong with it
        std::optional<FileDigest> digest; // size and hash from the verified list
    };

    // appPath ends in "/"; subSys is the "SubSys" value (GBK bytes).
    UpdateRun(UpdateView& view, HttpClient& http, std::string appPath, std::string subSys);

    // btn_nextClick. A request stopped by the progress handler ends the run at once.
    void run();
    CheckResult checkUpdateInfo();

    const std::vector<std::string>& fileList() const { return m_fileList; }
    const std::vector<Row>& rows() const { return m_rows; }
    // The last run ended because the user stopped a transfer.
    bool stopped() const { return m_stopped; }

private:
    void downloadPass();
    bool openTree();
    bool save(std::string_view relPath, std::string_view bytes) const;
    void download(std::size_t row);
    void install();
    void writeRecord();
    void reportOutcome();
    void startProgram();
    void fail(std::size_t row, RowFailure reason, std::string detail);
    std::filesystem::path inApp(const std::string& relPath) const;
    std::string listAddress() const;

    UpdateView& m_view;
    HttpClient& m_http;
    std::string m_appPath;
    std::string m_subSys;
    std::vector<std::string> m_fileList; // listed names (GBK), in list order
    std::vector<Row> m_rows; // the current download pass and install, in list order
    std::string m_pendingRecord; // list bytes that become update/update.ini after a clean install
    std::string m_pendingSignature; // and their signature, update/update.ini.minisig
    bool m_haveRecord = false;
    bool m_recordFailed = false; // the record could not be written
    // The publisher key; without one nothing is fetched or installed.
    std::optional<minisign::PublicKey> m_key;
    // The list of this check, verified against m_key: the only source of the files' digests.
    std::optional<IniFile> m_verifiedList;
    bool m_stopped = false;
    // The program folder, opened from the check to the record, so no other run goes meanwhile;
    // why not, when it could not be.
    std::optional<ProgramTree> m_tree;
    std::string m_treeError;
};

} // namespace upd
