#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

// A profile-style INI file, parsed once and then queried in memory.
// Names and values are raw bytes (GBK on disk); section and key names compare
// without regard to ASCII letter case. A missing file reads as empty.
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
    };
    struct Section
    {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* find(std::string_view section) const;

    std::vector<Section> m_sections;
    // lower-cased name -> index into m_sections (first occurrence), for linear-time lookups
    std::vector<std::pair<std::string, std::size_t>> m_index;
};

} // namespace upd
