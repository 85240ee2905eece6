#pragma once

#include "HttpClient.h"
#include "ListedName.h"
#include "UpdateView.h"

#include <filesystem>
#include <string>
#include <vector>

namespace upd {

enum class CheckResult { Proceed, Failed, UpToDate };

// The update run behind the wizard's Next button: check, download pass and install.
class UpdateRun
{
public:
    // appPath ends in "/"; subSys is the "SubSys" value (GBK bytes).
    UpdateRun(UpdateView& view, HttpClient& http, std::string appPath, std::string subSys);

    void run(); // btn_nextClick
    CheckResult checkUpdateInfo();

    const std::vector<std::string>& fileList() const { return m_fileList; }

private:
    struct Row
    {
        ListedName name;
        bool failed = false;
    };

    void downloadPass(std::vector<Row>& rows);
    void install(std::vector<Row>& rows);
    void fail(std::vector<Row>& rows, std::size_t row);
    std::filesystem::path inApp(const std::string& relPath) const;
    std::filesystem::path inUpdateFolder(const std::string& relPath) const;
    std::string listAddress() const;

    UpdateView& m_view;
    HttpClient& m_http;
    std::string m_appPath;
    std::string m_subSys;
    std::vector<std::string> m_fileList; // listed names (GBK), in list order
    std::string m_pendingRecord; // list bytes that become update/update.ini after a clean install
    bool m_haveRecord = false;
};

} // namespace upd
