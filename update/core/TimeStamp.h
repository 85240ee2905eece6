#pragma once

#include "IniFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace upd {

// A point in time from the update files: "Y-M-D" with an optional "H:MM" or "H:MM:SS".
// Held as seconds since 0001-01-01 00:00:00 (no time zone: stamps are local wall time).
struct TimeStamp
{
    std::int64_t seconds = 0;

    static std::optional<TimeStamp> parse(std::string_view text);
    // Short form: "Y-M-D H:MM:SS", or "Y-M-D" when the time of day is midnight.
    std::string format() const;

    auto operator<=>(const TimeStamp&) const = default;
};

inline constexpr std::string_view kDefaultStamp = "1900-1-1";

// The sections of an INI text in file order, each once, as IniFile lists them, with their values:
// the first readable stamp decides a check, so a walk that stops early should not parse a list of
// a hundred thousand sections whole. The text is parsed a prefix at a time, each twice the last;
// every section but a prefix's last one ends inside it, so IniFile answers for it as it would for
// the whole text, and only the last one waits for a longer prefix.
class StampWalk
{
public:
    static constexpr std::size_t kFirstPrefix = 64 * 1024;

    // Brings in at least the first `n` bytes of the text (all of them when it has fewer); throws
    // when it cannot.
    using Loader = std::function<void(std::size_t n)>;

    // `text` is the whole text, of its full size; without `load` all of it is there already.
    explicit StampWalk(std::string_view text, Loader load = {}, std::size_t firstPrefix = kFirstPrefix);

    // Moves to the next section; false after the last.
    bool next();
    // The current section's name and its value of `key` (IniFile::readString).
    const std::string& name() const { return m_names[m_current]; }
    std::string value(std::string_view key, std::string_view def) const;
    // Whether the walk has parsed the text whole; takeWhole() then gives that parse.
    bool whole() const { return m_parsed == m_text.size() && m_started; }
    IniFile takeWhole() { return std::move(m_ini); }

private:
    void grow();

    std::string_view m_text;
    Loader m_load;
    std::size_t m_prefix;
    std::size_t m_parsed = 0;
    bool m_started = false;
    IniFile m_ini; // of m_text's first m_parsed bytes
    std::vector<std::string> m_names; // its sections
    std::size_t m_next = 0, m_current = 0;
};

} // namespace upd
