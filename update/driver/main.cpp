// update-driver APPDIR URL: runs the update run with the real HTTP client against the program
// folder APPDIR, as if the address field read URL and Next had been clicked. Every view call is
// one line on stdout, flushed before the run goes on to any work, so a test that kills the process
// knows how far it got:
//   PAGE n | PHASE check|download|install|done | URL bytes | CLEAR | ROW i mark text | MARK i mark
//   FAIL i reason: detail | CHECK-FAILED detail | NOTICE detail | MESSAGE title text | ICON kind
//   CLOSE | QUIT
//   START execute|open-file|open-address target
// Newlines in texts are written as "\n". UPDATE_DRIVER_FSIZE=<bytes> sets a file-size limit
// (SIGXFSZ ignored, so writes fail with EFBIG) before the run starts.

#include "Config.h"
#include "CurlHttpClient.h"
#include "DriverEntry.h"
#include "UpdateRun.h"
#include "UpdateView.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

// A held line goes out with the next one that is not (or at exit): only lines that the run
// follows at once with another are held, so no line waits for a transfer or a copy.
void emit(const std::string& line, bool hold = false)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (!hold)
        std::fflush(stdout);
}

const char* phaseName(upd::Phase phase)
{
    switch (phase) {
    case upd::Phase::Check:
        return "check";
    case upd::Phase::Download:
        return "download";
    case upd::Phase::Install:
        return "install";
    case upd::Phase::Done:
        break;
    }
    return "done";
}

const char* startName(upd::ProgramStart::Kind kind)
{
    switch (kind) {
    case upd::ProgramStart::Kind::Execute:
        return "execute";
    case upd::ProgramStart::Kind::OpenFile:
        return "open-file";
    case upd::ProgramStart::Kind::OpenAddress:
        return "open-address";
    case upd::ProgramStart::Kind::Nothing:
        break;
    }
    return "nothing";
}

const char* iconName(upd::MsgIcon icon)
{
    switch (icon) {
    case upd::MsgIcon::Information:
        return "information";
    case upd::MsgIcon::Warning:
        return "warning";
    case upd::MsgIcon::Critical:
        return "critical";
    case upd::MsgIcon::None:
        break;
    }
    return nullptr;
}

class ConsoleView : public upd::UpdateView
{
public:
    explicit ConsoleView(std::string url)
        : m_url(std::move(url))
    {
    }

    void phaseChanged(upd::Phase phase) override { emit(std::string("PHASE ") + phaseName(phase)); }
    void goToNextPage() override
    {
        if (m_page < 1)
            ++m_page;
        emit("PAGE " + std::to_string(m_page));
    }

    std::string urlBytes() const override { return m_url; }
    void setUrlBytes(const std::string& gbk) override
    {
        m_url = gbk;
        emit("URL " + oneLine(gbk));
    }

    void setGaugeMax(int) override { }
    void setGaugePos(int) override { }

    void clearRows() override
    {
        m_rows = 0;
        emit("CLEAR");
    }
    int addRow(const std::string& text, upd::Mark mark) override
    {
        // The download pass's rows come together, then its phase.
        const int row = m_rows++;
        emit("ROW " + std::to_string(row) + " " + std::to_string(int(mark)) + " " + oneLine(text),
            mark == upd::Mark::None);
        return row;
    }
    void setRowMark(int row, upd::Mark mark) override
    {
        // A file done is followed by the next file's start, or by the install phase.
        emit("MARK " + std::to_string(row) + " " + std::to_string(int(mark)), mark == upd::Mark::Done);
    }
    void rowFailed(int row, const std::string&, const upd::RowFault& fault) override
    {
        emit("FAIL " + std::to_string(row) + " " + upd::describe(fault.reason) + ": " + oneLine(fault.detail));
    }

    void checkFailed(const std::string& detail) override { emit("CHECK-FAILED " + oneLine(detail)); }
    void notice(const std::string& detail) override { emit("NOTICE " + oneLine(detail)); }
    void message(upd::MsgIcon icon, const std::string& title, const std::string& text) override
    {
        if (const char* name = iconName(icon))
            emit(std::string("ICON ") + name);
        emit("MESSAGE " + oneLine(title) + " " + oneLine(text));
    }
    void closeWindow() override { emit("CLOSE"); }
    void quitNow() override { emit("QUIT"); }
    void startProgram(const upd::ProgramStart& start) override
    {
        emit(std::string("START ") + startName(start.kind) + " " + oneLine(start.target));
    }
    void pump() override { }

private:
    std::string m_url;
    int m_page = 0;
    int m_rows = 0;
};

} // namespace

int driverMain(const std::vector<std::string>& args, char separator)
{
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: update-driver APPDIR/ URL\n");
        return 2;
    }
    std::string appPath = args[1];
    if (appPath.empty() || (appPath.back() != '/' && appPath.back() != separator))
        appPath += separator;
    if (!applyFileSizeLimit())
        return 2;

    try {
        const upd::Config config = upd::Config::load(appPath);
        ConsoleView view(args[2]);
        upd::CurlHttpClient http;
        upd::UpdateRun(view, http, appPath, config.subSys).run();
    } catch (const std::exception& e) {
        emit("ERROR " + oneLine(e.what()));
        return 1;
    }
    return 0;
}
