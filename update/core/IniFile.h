#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace upd {

// A profile-style INI file, parsed once and then queried in memory.
// Names and values are raw bytes (GBK on disk); section and key names compare
// without regard to ASCII letter case. A missing file reads as empty.
//
// Reading rules, as the Windows profile functions have them:
// - lines end at LF; blanks (space, tab, CR, VT, FF) at both ends of a line are dropped;
// - "[name]" opens a section: the name is everything between "[" and the last "]", as written;
//   a "[" line without "]" is an ordinary line;
// - "key=value": key up to the first "=", value after it, blanks around both dropped;
// - a line starting with ";" is a comment, and a line without "=" a key without a value: neither
//   is listed, and a lookup that meets a key without a value first gives the default;
// - a repeated section adds nothing: lookups, listings and key lists use its first occurrence,
//   and sections() names it once, at the place of its first occurrence;
// - a NUL byte ends a name or value, as it would a C string.
// Unlike the profile functions, name lists have no size limit: every name is read.
class IniFile
{
public:
    static constexpr std::size_t kMaxValueBytes = 2047;

    IniFile() = default;
    static IniFile parse(std::string_view bytes);
    // Reads the whole file; a missing file gives an empty IniFile. Throws std::runtime_error
    // when the file exists but cannot be read.
    static IniFile load(const std::filesystem::path& file);

    // Operation 1: the value, or `def` when the section or key is missing. One pair of
    // enclosing quotation marks is removed; the result is cut at kMaxValueBytes.
    std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
    // Operation 2: section names in file order (every name, no size limit).
    std::vector<std::string> sections() const;
    // Operation 3: "key=value" for each key of the section, in file order.
    std::vector<std::string> sectionLines(std::string_view section) const;
    bool hasSection(std::string_view section) const;

private:
    struct Entry
    {
        std::string key;
        std::string value;
        bool hasValue = false;
    };
    struct Section
    {
        std::string name;
        std::vector<Entry> entries;
        // Only for long sections, short ones are scanned: sorted by folded key, each key once,
        // pointing at its first entry.
        std::vector<std::pair<std::string, std::size_t>> keyIndex;
    };
    const Section* find(std::string_view section) const;
    const Entry* findEntry(const Section& section, std::string_view key) const;
    std::string valueOf(const Section& section, std::string_view key, std::string_view def) const;

    std::vector<Section> m_sections; // unique names, in order of first occurrence
    std::unordered_map<std::string, std::size_t> m_index; // folded section name -> index into m_sections
};

} // namespace upd
