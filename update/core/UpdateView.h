#pragma once

#include "Failures.h"
#include "ProgramStart.h"

#include <cstdio>
#include <string>

namespace upd {

enum class Mark { None = -1, Busy = 0, Done = 1, Failed = 2 };
enum class MsgIcon { None, Information, Warning, Critical };

// Where the run is: checking (also ready to check again after a failed check), fetching the
// files, copying them, finished with the install.
enum class Phase { Check, Download, Install, Done };

// What the update run tells its window; it never reads anything back but the address field.
// Texts are UTF-8; the address is GBK bytes.
class UpdateView
{
public:
    virtual ~UpdateView() = default;

    virtual void phaseChanged(Phase phase) = 0;
    virtual void goToNextPage() = 0; // page 0 -> 1; stays on the last page

    virtual std::string urlBytes() const = 0;
    virtual void setUrlBytes(const std::string& gbk) = 0;

    virtual void setGaugeMax(int max) = 0;
    virtual void setGaugePos(int pos) = 0;

    virtual void clearRows() = 0;
    virtual int addRow(const std::string& text, Mark mark) = 0; // returns the row index
    virtual void setRowMark(int row, Mark mark) = 0;
    // Follows setRowMark(row, Mark::Failed), once per row; `name` is the row's text.
    virtual void rowFailed(int row, const std::string& name, const RowFault& fault) = 0;

    // Before the message of a failed check: what went wrong, in English with the details.
    virtual void checkFailed(const std::string& detail) { (void)detail; }
    // Something odd that changes nothing the user sees, in English; by default on standard error.
    virtual void notice(const std::string& detail) { std::fprintf(stderr, "update: %s\n", detail.c_str()); }

    virtual void message(MsgIcon icon, const std::string& title, const std::string& text) = 0; // modal, OK
    virtual void closeWindow() = 0; // the window's normal close path
    virtual void quitNow() = 0; // end the updater at once, no close question
    virtual void startProgram(const ProgramStart& start) = 0; // never Kind::Nothing
    virtual void pump() = 0; // keep painting and hear a close request; no input reaches the controls
};

} // namespace upd
