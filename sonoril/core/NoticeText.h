#pragma once

#include <QString>

namespace radio {

// Tray notices carry at most this much text, counted in GBK bytes (the program's 8-bit
// text); longer titles and texts are cut.
constexpr int kNoticeTitleBytes = 63;
constexpr int kNoticeTextBytes = 255;

// Bytes `text` takes in GBK. A character GBK cannot encode counts as one byte, the "?"
// it would become.
int gbkLength(const QString& text);
// The longest start of `text` whose GBK form fits in `maxBytes`, cut between characters.
QString cutToGbkBytes(const QString& text, int maxBytes);
// A carriage return not followed by a line feed becomes a line feed.
QString loneCrToLf(const QString& text);

// Title and text as a notice shows them (a line break only in the text).
QString noticeTitle(const QString& title);
QString noticeText(const QString& text);

} // namespace radio
