#pragma once

#include <string>

namespace upd {

enum class Mark { None = -1, Busy = 0, Done = 1, Failed = 2 };
enum class MsgIcon { None, Information, Warning, Critical };

// What the update run needs of its window. Texts are UTF-8; the address is GBK bytes.
class UpdateView
{
public:
    virtual ~UpdateView() = default;

    virtual void goToNextPage() = 0; // page 0 -> 1; stays on the last page
    virtual bool lastPageShown() const = 0;

    virtual std::string urlBytes() const = 0;
    virtual void setUrlBytes(const std::string& gbk) = 0;

    virtual void setGaugeMax(int max) = 0;
    virtual void setGaugePos(int pos) = 0;

    virtual void clearRows() = 0;
    virtual int addRow(const std::string& text, Mark mark) = 0; // returns the row index
    virtual void setRowMark(int row, Mark mark) = 0;

    virtual void setNextButton(const std::string& caption, bool enabled) = 0;
    virtual std::string nextButtonCaption() const = 0;

    virtual void message(MsgIcon icon, const std::string& title, const std::string& text) = 0; // modal, OK
    virtual void closeWindow() = 0; // the window's normal close path
    virtual void quitNow() = 0; // end the updater at once, no close question
    virtual void shellOpen(const std::string& programOrAddress) = 0; // UTF-8
    virtual void pump() = 0; // keep painting; takes no user input
};

} // namespace upd
