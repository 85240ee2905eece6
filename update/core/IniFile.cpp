#include "IniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace upd {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isLeadByte(unsigned char c)
{
    return c >= 0x81 && c <= 0xFE;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view cutAtNul(std::string_view s)
{
    return s.substr(0, s.find('\0'));
}

// ASCII letters folded to lower case; the two bytes of a GBK character are left alone, since a
// trail byte in 'A'..'Z' is not a letter (folding it would make different characters equal).
std::string fold(std::string_view s)
{
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (isLeadByte(c) && i + 1 < out.size())
            ++i;
        else if (c >= 'A' && c <= 'Z')
            out[i] = char(c - 'A' + 'a');
    }
    return out;
}

// Equal under fold(), without building the folded texts.
bool equalFolded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (isLeadByte(ca) && i + 1 < a.size()) {
            if (ca != cb || a[i + 1] != b[i + 1])
                return false;
            ++i;
        } else if ((ca >= 'A' && ca <= 'Z' ? ca - 'A' + 'a' : ca) != (cb >= 'A' && cb <= 'Z' ? cb - 'A' + 'a' : cb)) {
            return false;
        }
    }
    return true;
}

// Sections up to this many lines are scanned rather than indexed.
constexpr std::size_t kScanLimit = 8;

// Position of the last "]" that is a character of its own, not the trail byte of a GBK character.
std::size_t lastClosingBracket(std::string_view line)
{
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (isLeadByte(c) && i + 1 < line.size())
            ++i;
        else if (c == ']')
            found = i;
    }
    return found;
}

// At most `limit` bytes, never ending inside a GBK character.
std::string_view cutBytes(std::string_view s, std::size_t limit)
{
    if (s.size() <= limit)
        return s;
    std::size_t i = 0;
    while (i < limit) {
        const std::size_t width = isLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size() ? 2 : 1;
        if (i + width > limit)
            break;
        i += width;
    }
    return s.substr(0, i);
}

std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

IniFile IniFile::parse(std::string_view bytes)
{
    IniFile ini;
    constexpr std::size_t kNone = std::size_t(-1);
    std::size_t current = kNone; // kNone: lines before any section, or of an unnamed or repeated one

    while (!bytes.empty()) {
        const std::size_t eol = bytes.find('\n');
        std::string_view line = trim(bytes.substr(0, eol));
        bytes.remove_prefix(eol == std::string_view::npos ? bytes.size() : eol + 1);
        if (line.empty())
            continue;

        if (line.front() == '[') {
            const std::size_t close = lastClosingBracket(line);
            if (close != std::string_view::npos) {
                const std::string_view name = cutAtNul(line.substr(1, close - 1));
                current = kNone;
                if (name.empty())
                    continue; // the profile functions never find nor list a section without a name
                auto [it, added] = ini.m_index.emplace(fold(name), ini.m_sections.size());
                if (added) {
                    current = ini.m_sections.size();
                    ini.m_sections.push_back(Section { std::string(name), {}, {} });
                }
                continue;
            }
        }
        if (current == kNone)
            continue;

        Entry entry;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            entry.key = cutAtNul(line);
        } else {
            entry.key = cutAtNul(trim(line.substr(0, eq)));
            entry.value = cutAtNul(trim(line.substr(eq + 1)));
            entry.hasValue = true;
        }
        ini.m_sections[current].entries.push_back(std::move(entry));
    }

    for (Section& s : ini.m_sections) {
        if (s.entries.size() <= kScanLimit)
            continue;
        for (std::size_t i = 0; i < s.entries.size(); ++i)
            s.keyIndex.emplace_back(fold(s.entries[i].key), i);
        // stable: among equal names the first entry stays in front, and unique keeps it
        std::stable_sort(
            s.keyIndex.begin(), s.keyIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        s.keyIndex.erase(std::unique(s.keyIndex.begin(), s.keyIndex.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
            s.keyIndex.end());
    }
    return ini;
}

IniFile IniFile::load(const std::filesystem::path& file)
{
    // open, read and close within this call, also when reading fails
    const UniqueFile f(std::fopen(file.c_str(), "rbe"));
    if (!f) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    std::string bytes;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        bytes.append(buf, n);
    if (std::ferror(f.get()))
        throw std::runtime_error("cannot read " + file.string());
    return parse(bytes);
}

const IniFile::Section* IniFile::find(std::string_view section) const
{
    const auto it = m_index.find(fold(trim(section)));
    return it != m_index.end() ? &m_sections[it->second] : nullptr;
}

const IniFile::Entry* IniFile::findEntry(const Section& section, std::string_view key) const
{
    key = trim(key);
    if (section.keyIndex.empty()) {
        for (const Entry& e : section.entries)
            if (equalFolded(e.key, key))
                return &e;
        return nullptr;
    }
    const std::string folded = fold(key);
    const auto it = std::lower_bound(section.keyIndex.begin(), section.keyIndex.end(), folded,
        [](const auto& item, const std::string& k) { return item.first < k; });
    return it != section.keyIndex.end() && it->first == folded ? &section.entries[it->second] : nullptr;
}

std::string IniFile::valueOf(const Section& section, std::string_view key, std::string_view def) const
{
    const Entry* e = trim(key).empty() ? nullptr : findEntry(section, key);
    const std::string_view value = e && e->hasValue ? unquote(e->value) : def;
    return std::string(cutBytes(value, kMaxValueBytes));
}

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const
{
    const Section* s = find(section);
    return s ? valueOf(*s, key, def) : std::string(cutBytes(def, kMaxValueBytes));
}

std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> names;
    names.reserve(m_sections.size());
    for (const Section& s : m_sections)
        names.push_back(s.name);
    return names;
}

std::vector<std::string> IniFile::sectionLines(std::string_view section) const
{
    std::vector<std::string> lines;
    const Section* s = find(section);
    if (!s)
        return lines;
    for (const Entry& e : s->entries) {
        if (e.key.empty() || e.key.front() == ';' || !e.hasValue)
            continue;
        // read back by name, so a repeated key gives its first value
        lines.push_back(e.key + '=' + valueOf(*s, e.key, {}));
    }
    return lines;
}

bool IniFile::hasSection(std::string_view section) const
{
    return find(section) != nullptr;
}

} // namespace upd
