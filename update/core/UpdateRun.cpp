#include "UpdateRun.h"

#include "AsciiText.h"
#include "Config.h"
#include "FileFetch.h"
#include "FileSink.h"
#include "Gbk.h"
#include "IniFile.h"
#include "InstallFiles.h"
#include "ListIntake.h"
#include "NativeFile.h"
#include "PathText.h"
#include "SafeFile.h"
#include "ServerList.h"
#include "SignedList.h"
#include "TimeStamp.h"
#include "UnixTime.h"
#include "UpdateFiles.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace upd {
namespace {

constexpr const char* kFetchingList = "取得要升级的文件...";
constexpr const char* kCheckFailed = "取得升级信息出错！";
constexpr const char* kErrorTitle = "错误提示";
constexpr const char* kUpToDate = "程序已最新,不需要更新！如果依然搜不到歌曲,请到留言板发布此信息";
constexpr const char* kNoteTitle = "提示";
constexpr const char* kUpdated = "程序已更新！";
constexpr const char* kRecordDisplayName = "update\\update.ini";
constexpr const char* kBusy = "另一个升级程序正在运行，请稍后再试";
// Folders the download pass keeps open at once (two per folder: the program's and update/'s).
constexpr std::size_t kFetchFolders = 200;

constexpr int kCheckGaugeMax = 100;
constexpr int kFileGaugeMax = 2000;

std::optional<minisign::PublicKey> publisherKey(const std::string& appPath)
{
    try {
        return minisign::parsePublicKey(Config::load(appPath).publisherKey);
    } catch (const std::exception&) {
        return std::nullopt; // an unreadable configuration holds no key
    }
}

} // namespace

UpdateRun::UpdateRun(UpdateView& view, HttpClient& http, std::string appPath, std::string subSys)
    : m_view(view)
    , m_http(http)
    , m_appPath(std::move(appPath))
    , m_subSys(std::move(subSys))
{
}

std::filesystem::path UpdateRun::inApp(const std::string& relPath) const
{
    return pathOf(m_appPath) / pathOf(relPath);
}

std::string UpdateRun::listAddress() const
{
    return m_view.urlBytes() + m_subSys + ".htm";
}

void UpdateRun::run()
{
    m_stopped = false;
    m_view.goToNextPage();
    m_view.phaseChanged(Phase::Check);
    m_view.setGaugeMax(kCheckGaugeMax);
    m_view.setGaugePos(0);
    m_view.clearRows();
    m_view.addRow(kFetchingList, Mark::Busy);
    m_view.pump();
    // However the run ends, the next one (or another updater) may go.
    struct Release
    {
        std::optional<ProgramTree>& tree;
        ~Release() { tree.reset(); }
    } release { m_tree };

    try {
        // A failed check leaves the run in its check phase, ready for another try.
        if (checkUpdateInfo() != CheckResult::Proceed)
            return;

        // The rows' digests came from the verified list; a refused name takes none.
        m_names = ListedName::mapList(m_fileList);
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            if (m_names[i].refused)
                m_rows[i] = Row {};
        }

        downloadPass();
    } catch (const HttpError& e) {
        if (!isStop(e))
            throw;
        m_stopped = true;
        return;
    }
    install();
}

CheckResult UpdateRun::checkUpdateInfo()
{
    m_fileList.clear();
    m_pendingRecord = {};
    m_pendingSignature.clear();
    m_haveRecord = false;
    m_recordFailed = false;
    m_rows.clear();
    m_names.clear();
    if (!openTree()) {
        // Another updater is at work on this folder: nothing is fetched or changed.
        m_view.message(MsgIcon::None, kErrorTitle, kBusy);
        m_view.quitNow();
        return CheckResult::Failed;
    }
    m_key = publisherKey(m_appPath);

    TimeStamp installed;
    Bytes body;
    std::string signature;
    try {
        InstalledRecord record(inApp(std::string(files::kVersionRecord)));
        installed = installedStamp(record);
        const std::string url = m_view.urlBytes();
        if (url.empty() || url.back() != '/')
            m_view.setUrlBytes(url + '/');
        m_servers = serversFor(m_appPath, m_view.urlBytes());
        body = fetchList(record, signature);
    } catch (const std::exception& e) {
        if (const auto* http = dynamic_cast<const HttpError*>(&e); http && isStop(*http))
            throw;
        m_view.checkFailed(e.what());
        m_view.message(MsgIcon::None, kErrorTitle, kCheckFailed);
        return CheckResult::Failed;
    }
    return decide(std::move(body), installed, std::move(signature));
}

// The installed release's stamp: its record's melvora.exe datetime. The record is read no further
// than that section.
TimeStamp UpdateRun::installedStamp(InstalledRecord& record)
{
    std::string text(kDefaultStamp);
    StampWalk walk(record.text(), [&record](std::size_t n) { record.load(n); });
    while (walk.next()) {
        if (ascii::equalsNoCase(walk.name(), files::kMainProgramSection)) {
            text = walk.value(list::kDateTimeKey, kDefaultStamp);
            break;
        }
    }
    const auto stamp = TimeStamp::parse(text);
    if (!stamp)
        throw CheckFailure("the installed stamp does not parse");
    return *stamp;
}

// The list from the chosen server, its copy saved as it arrives and its bytes read back whole.
UpdateRun::Bytes UpdateRun::fetchListCopy()
{
    if (!m_tree) {
        // The check fetches, then saves: without the folder it is the saving that fails. The
        // answer is dropped as it comes.
        SameBody dropped({}, listAddress());
        m_http.getInto(listAddress(), dropped);
        throw CheckFailure(m_treeError);
    }
    try {
        // The folder outlives the sink: the temporary file is removed through it on a failure.
        const ProgramTree::Place place = m_tree->place(ProgramTree::Base::Program, files::kListCopy, true);
        ListCopySink sink(place.dir.get(), place.leaf, listAddress());
        m_http.getInto(listAddress(), sink);
        return sink.finish(place.leaf);
    } catch (const FileError& e) {
        throw CheckFailure(std::string("cannot save the list copy: ") + e.what());
    }
}

// The list, with a key taken only as the publisher signed it (its signature in `signature`) and
// never older than the installed `record`.
UpdateRun::Bytes UpdateRun::fetchList(InstalledRecord& record, std::string& signature)
{
    Bytes body = fetchListCopy();
    if (!m_key)
        return body;
    const std::string signatureAddress = listAddress() + std::string(signedlist::kSignatureSuffix);
    try {
        signature = fetchBounded(m_http, signatureAddress, kMaxSignatureBytes);
    } catch (const HttpError& e) {
        if (isStop(e))
            throw;
        throw CheckFailure("cannot fetch the list's signature " + signatureAddress + ": " + e.what());
    }
    std::string why;
    // Over the whole list, before any of it is parsed.
    const auto verified = signedlist::verify(*m_key, body.view(), signature, m_subSys + ".htm", &why);
    if (!verified)
        throw CheckFailure("the list's signature does not verify: " + why);
    const std::string recordSignature
        = readIfPresent(inApp(std::string(files::kVersionRecord) + std::string(signedlist::kSignatureSuffix)));
    // Only a list signed before the time the record's signature claims needs the record read whole:
    // that time is the floor only when the signature is the record's own.
    const auto claimed = signedlist::claimedSignedTime(*m_key, recordSignature);
    if (claimed && verified->signedTime < *claimed) {
        const auto floor = signedlist::recordSignedTime(*m_key, record.whole(), recordSignature);
        if (floor && verified->signedTime < *floor)
            throw CheckFailure("the list was signed at " + unixTimeText(verified->signedTime)
                + ", before the installed release (" + unixTimeText(*floor) + "): a rollback");
    }
    return body;
}

// The first name with a stamp decides: newer than the installed release goes on (once the server
// answers the list again), anything else is up to date. The list is parsed only as far as that.
CheckResult UpdateRun::decide(Bytes body, TimeStamp installed, std::string signature)
{
    StampWalk walk(body.view());
    while (walk.next()) {
        const auto stamp = TimeStamp::parse(walk.value(list::kDateTimeKey, kDefaultStamp));
        if (!stamp)
            continue; // this name decides nothing; the next one may
        if (*stamp > installed) {
            try {
                // Held until the install has gone through cleanly, so that a failed run is tried
                // again. It is the list verified, whose files are installed, with its signature:
                // the second answer only tells that the server is still there.
                SameBody again(body.view(), listAddress());
                m_http.getInto(listAddress(), again);
                if (!again.same())
                    m_view.notice("the list fetched again differs from the one verified; the verified one is "
                                  "installed and recorded");
            } catch (const HttpError& e) {
                if (isStop(e))
                    throw;
                continue;
            }
            takeList(walk, body.view());
            m_pendingRecord = std::move(body);
            m_pendingSignature = std::move(signature);
            m_haveRecord = m_key.has_value();
            return CheckResult::Proceed;
        }
        m_view.message(MsgIcon::None, kNoteTitle, kUpToDate);
        try {
            m_http.disconnect();
        } catch (const std::exception&) {
        }
        m_view.closeWindow();
        return CheckResult::UpToDate;
    }
    takeList(walk, body.view());
    return CheckResult::Proceed;
}

// The names of the whole list, and with a key the size, hash and patches of each, for the download
// pass and the install; the parse goes right after, so it is never held beside the rows.
void UpdateRun::takeList(StampWalk& walk, std::string_view body)
{
    const IniFile list = walk.whole() ? walk.takeWhole() : IniFile::parse(body);
    m_fileList = list.sections();
    m_rows.clear();
    m_rows.resize(m_fileList.size());
    if (!m_key)
        return;
    for (std::size_t i = 0; i < m_fileList.size(); ++i) {
        m_rows[i].digest = digestFromSection(list, m_fileList[i]);
        m_rows[i].patches = patchesFromSection(list, m_fileList[i]);
    }
}

void UpdateRun::fail(std::size_t row, RowFailure reason, std::string detail, std::vector<std::string> servers)
{
    if (m_rows[row].failure)
        return;
    m_rows[row].failure = std::make_unique<RowFault>(RowFault { reason, std::move(detail), std::move(servers) });
    m_view.setRowMark(int(row), Mark::Failed);
    m_view.rowFailed(int(row), m_names[row].display, *m_rows[row].failure);
    m_view.pump();
}

void UpdateRun::downloadPass()
{
    m_view.clearRows();
    m_view.setGaugePos(0);
    for (const auto& name : m_names)
        m_view.addRow(name.display, Mark::None);
    m_view.phaseChanged(Phase::Download);
    m_view.pump();

    // A partial download goes on only for the file of the list it was started from.
    if (m_tree && !m_partials.empty()) {
        std::vector<std::pair<std::string, FileDigest>> wanted;
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].digest && !m_names[i].refused)
                wanted.emplace_back(m_names[i].relPath, *m_rows[i].digest);
        m_partials.keepOnly(*m_tree, wanted);
        m_partials.save(*m_tree);
    }

    // Each folder is opened once for the files in it, a bounded number of them at a time.
    ProgramTree::Folders folders;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        m_view.setGaugeMax(kFileGaugeMax);
        m_view.setGaugePos(1);
        m_view.setRowMark(int(i), Mark::Busy);
        m_view.pump();
        if (folders.size() >= kFetchFolders)
            folders.clear();
        download(i, folders);
    }

    if (m_tree)
        m_partials.save(*m_tree);
    m_view.setGaugePos(kFileGaugeMax);
    m_view.pump();
}

// The program folder, locked from the check to the record; what runs killed half way left goes
// first. False when another run holds it; a tree that cannot be opened fails the check later,
// with the reason in m_treeError.
bool UpdateRun::openTree()
{
    m_tree.reset();
    try {
        m_tree.emplace(pathOf(m_appPath));
        m_partials = Partials::load(*m_tree);
        m_tree->sweepTemporaries(m_partials.keptPaths());
    } catch (const FileError& e) {
        m_tree.reset();
        m_treeError = e.what();
        if (e.fault() == FileFault::Busy) {
            m_view.checkFailed(e.what());
            return false;
        }
    } catch (const std::exception& e) {
        m_tree.reset();
        m_treeError = e.what();
    }
    return true;
}

// Written whole beside the update folder's own files, through the tree.
bool UpdateRun::save(std::string_view relPath, std::string_view bytes) const
{
    if (!m_tree)
        return false;
    try {
        const ProgramTree::Place place = m_tree->place(ProgramTree::Base::Program, relPath, true);
        return safefile::writeAt(place.dir.get(), place.leaf, bytes);
    } catch (const FileError&) {
        return false;
    }
}

// One listed file, fetched into the update folder and taken only when it matches the list.
void UpdateRun::download(std::size_t i, ProgramTree::Folders& folders)
{
    const ListedName& name = m_names[i];
    if (name.refused) {
        fail(i, RowFailure::RefusedName, name.why);
        return;
    }
    // Nothing is fetched that could not be checked.
    if (!m_key) {
        fail(i, RowFailure::NoKey, "zerv.ini has no usable PublisherKey");
        return;
    }
    if (!m_rows[i].digest) {
        fail(i, RowFailure::SignatureMismatch, "the signed list gives no size and hash for it");
        return;
    }
    if (!m_tree) {
        fail(i, RowFailure::CannotWrite, m_treeError);
        return;
    }
    const std::optional<RowFault> fault = fetchFile(
        m_http, *m_tree, m_partials, m_servers, name, *m_rows[i].digest, m_rows[i].patches, [this] { m_view.pump(); },
        [this](const std::string& n) { m_view.notice(n); }, folders, &m_rows[i].installedNotListed);
    if (fault) {
        fail(i, fault->reason, fault->detail, fault->servers);
        return;
    }
    m_view.setRowMark(int(i), Mark::Done);
    m_view.pump();
}

void UpdateRun::install()
{
    m_view.phaseChanged(Phase::Install);
    m_view.pump();

    // Only what the verified list names, with its size and hash, is installed; a copy left in the
    // update folder by an earlier run counts when it matches.
    std::vector<InstallItem> items;
    std::vector<std::size_t> rowOf;
    items.reserve(m_rows.size());
    rowOf.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const Row& row = m_rows[i];
        if (m_tree && m_key && !m_names[i].refused && row.digest) {
            items.push_back({ m_names[i].relPath, row.digest, true, row.installedNotListed.get() });
            rowOf.push_back(i);
        }
    }
    if (m_tree) {
        const auto outcomes = installFiles(*m_tree, items, [this] { m_view.pump(); });
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!outcomes[k].installed)
                fail(rowOf[k], outcomes[k].fault ? reasonOf(*outcomes[k].fault) : RowFailure::CannotWrite,
                    outcomes[k].detail);
        }
    }
    writeRecord();
    m_tree.reset();

    // The copying caption stays until the outcome is answered.
    reportOutcome();
    m_view.phaseChanged(Phase::Done);
    startProgram();
    m_view.quitNow();
}

// Read after the copies: a release may ship a zerv.ini that names another program.
void UpdateRun::startProgram()
{
    std::string exe;
    try {
        exe = Config::load(m_appPath).exe;
    } catch (const std::exception&) {
        return; // a program that cannot be started is not reported
    }
    const auto program = gbk::toUtf8(exe);
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!program || ec)
        return;
    const ProgramStart start = programStartFor(*program, here);
    if (start.kind != ProgramStart::Kind::Nothing)
        m_view.startProgram(start);
}

// After a clean install, while the tree is still locked. The signature first: a record without its
// own signature only loses its rollback floor.
void UpdateRun::writeRecord()
{
    for (const auto& row : m_rows) {
        if (row.failure)
            return;
    }
    m_recordFailed = m_haveRecord
        && !(save(std::string(files::kVersionRecord) + std::string(signedlist::kSignatureSuffix), m_pendingSignature)
            && save(files::kVersionRecord, m_pendingRecord.view()));
}

// The one place the install's outcome is told: the closing message.
void UpdateRun::reportOutcome()
{
    std::vector<FailedFile> failed;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].failure)
            failed.push_back({ m_names[i].display, m_rows[i].failure->reason, m_rows[i].failure->servers });
    }
    // A record that cannot be written leaves the old version recorded, so the user must hear of it.
    if (m_recordFailed)
        failed.push_back({ kRecordDisplayName, RowFailure::CannotWrite });
    if (failed.empty()) {
        m_view.message(MsgIcon::None, kNoteTitle, kUpdated);
    } else {
        m_view.message(MsgIcon::Warning, kErrorTitle, failureBoxText(failed));
    }
}

} // namespace upd
