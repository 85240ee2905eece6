#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace upd {

// A profile-style INI file, parsed once and then queried in memory.
// Names and values are raw bytes (GBK on disk); section and key names compare
// without regard to ASCII letter case.
//
// Reading rules, as the Windows profile functions have them:
// - lines end at CR, LF or CRLF, so a CR inside a line ends it too; blanks (space, tab, VT, FF)
//   at both ends of a line are dropped;
// - "[name]" opens a section: the name is everything between "[" and the last "]", blanks at
//   both ends dropped (not the ideographic space, A1 A1); a name of only blanks is neither
//   listed nor found, and neither are the lines under it; a "[" line without "]" is an
//   ordinary line;
// - "key=value": key up to the first "=", value after it, blanks around both dropped;
// - a line starting with ";" is a comment, and a line without "=" a key without a value: neither
//   is listed, and a lookup that meets a key without a value first gives the default;
// - a repeated section adds nothing: lookups, listings and key lists use its first occurrence,
//   and sections() names it once, at the place of its first occurrence;
// - a NUL byte ends a name or value, as it would a C string; blanks in front of it stay.
// Unlike the profile functions, name lists have no size limit: every name is read.
class IniFile
{
public:
    static constexpr std::size_t kMaxValueBytes = 2047;

    static constexpr std::size_t kMaxFileBytes = 0xFFFFFFFFu;

    IniFile() = default;
    // Throws std::runtime_error for text over kMaxFileBytes.
    static IniFile parse(std::string_view bytes);

    // Operation 1: the value, or `def` when the section or key is missing. One pair of
    // enclosing quotation marks is removed; the result is cut at kMaxValueBytes.
    std::string readString(std::string_view section, std::string_view key, std::string_view def) const;
    // Operation 2: section names in file order (every name, no size limit).
    std::vector<std::string> sections() const;
    // Operation 3: "key=value" for each key of the section, in file order.
    std::vector<std::string> sectionLines(std::string_view section) const;
    bool hasSection(std::string_view section) const;

private:
    // Names and values are spans of m_bytes, the file as read: one buffer and a few flat arrays
    // instead of a heap block per name, so a list of many sections stays compact in memory.
    // Offsets and counts take 32 bits, hence the limit on the size of a file.
    using Index = std::uint32_t;
    struct Span
    {
        Index pos = 0, len = 0;
    };
    struct Entry
    {
        Span key, value;
        bool hasValue = false;
    };
    struct Section
    {
        Span name;
        std::size_t hash = 0;
        Index firstEntry = 0, entryCount = 0; // a section's entries are consecutive
        // Only for long sections, short ones are scanned: m_keyIndex[firstKey, firstKey + keyCount)
        // are its entries sorted by folded key, each key once, the first of equal ones kept.
        Index firstKey = 0, keyCount = 0;
    };
    static IniFile parseOwned(std::string bytes);
    std::string_view text(Span s) const { return std::string_view(m_bytes).substr(s.pos, s.len); }
    Span spanOf(std::string_view part) const
    {
        return Span { Index(part.data() - m_bytes.data()), Index(part.size()) };
    }
    std::size_t slotOf(std::size_t hash, std::string_view name) const;
    void grow();
    const Section* find(std::string_view section) const;
    const Entry* findEntry(const Section& section, std::string_view key) const;
    std::string valueOf(const Section& section, std::string_view key, std::string_view def) const;

    std::string m_bytes;
    std::vector<Section> m_sections; // unique names, in order of first occurrence
    std::vector<Entry> m_entries;
    std::vector<Index> m_keyIndex;
    // Open addressing on folded section names, 0 for a free slot.
    std::vector<std::uint64_t> m_slots;
};

} // namespace upd
