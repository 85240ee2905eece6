#include "IniFile.h"

#include "Gbk.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace upd {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The first CR or LF at or after `from`, or npos. Eight bytes at a time: a byte equal to CR or LF
// becomes zero under the XOR, and the lowest byte flagged by the zero-byte test is always a true
// one (a false flag only ever sits above a true one).
std::size_t findLineEnd(std::string_view s, std::size_t from)
{
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            const std::uint64_t cr = w ^ ('\r' * ones), lf = w ^ ('\n' * ones);
            const std::uint64_t hit = (((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs;
            if (hit)
                return i + std::size_t(std::countr_zero(hit) / 8);
        }
    }
    for (; i < s.size(); ++i)
        if (s[i] == '\r' || s[i] == '\n')
            return i;
    return std::string_view::npos;
}

// Splits a text into lines ending at CR, LF or CRLF.
class Lines
{
public:
    explicit Lines(std::string_view text)
        : m_text(text)
    {
    }
    bool next(std::string_view& line)
    {
        if (m_pos >= m_text.size())
            return false;
        const std::size_t end = std::min(findLineEnd(m_text, m_pos), m_text.size());
        line = m_text.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        if (end < m_text.size() && m_text[end] == '\r' && m_pos < m_text.size() && m_text[m_pos] == '\n')
            ++m_pos;
        return true;
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::string_view cutAtNul(std::string_view s)
{
    return s.substr(0, s.find('\0'));
}

// ASCII letters folded to lower case, one byte at a time; the two bytes of a GBK character are
// left alone, since a trail byte in 'A'..'Z' is not a letter (folding it would make different
// characters equal).
class FoldedBytes
{
public:
    explicit FoldedBytes(std::string_view s)
        : m_s(s)
    {
    }
    bool next(unsigned char& out)
    {
        if (m_i >= m_s.size())
            return false;
        const auto c = static_cast<unsigned char>(m_s[m_i++]);
        if (m_trail) {
            m_trail = false;
            out = c;
        } else if (gbk::charWidth(m_s, m_i - 1) == 2) {
            m_trail = true;
            out = c;
        } else {
            out = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        }
        return true;
    }

private:
    std::string_view m_s;
    std::size_t m_i = 0;
    bool m_trail = false;
};

// The folded texts compared byte by byte, as unsigned bytes.
int compareFolded(std::string_view a, std::string_view b)
{
    FoldedBytes x(a), y(b);
    for (;;) {
        unsigned char ca = 0, cb = 0;
        const bool moreA = x.next(ca), moreB = y.next(cb);
        if (!moreA || !moreB)
            return int(moreA) - int(moreB);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word)
{
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// A hash of the folded text. Plain ASCII goes eight bytes at a time; from the first byte above
// 0x7F on, where GBK lead and trail bytes begin, FoldedBytes decides byte by byte. Texts that are
// equal once folded have their high bytes in the same places, so they take the same path.
std::size_t hashFolded(std::string_view s)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t h = 0x243F6A8885A308D3ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & highs)
            break;
        // per byte: high bit set where 'A' <= byte <= 'Z'; that bit shifted to 0x20 folds it
        const std::uint64_t atLeastA = w + (0x80 - 'A') * ones, beyondZ = w + (0x80 - 'Z' - 1) * ones;
        w |= ((atLeastA & ~beyondZ) & highs) >> 2;
        h = mix(h, w);
    }
    FoldedBytes rest(s.substr(i));
    unsigned char c = 0;
    std::uint64_t word = 0;
    int filled = 0;
    while (rest.next(c)) {
        word = (word << 8) | c;
        if (++filled == 8) {
            h = mix(h, word);
            word = 0;
            filled = 0;
        }
    }
    h = mix(h, word);
    h ^= h >> 32;
    return std::size_t(h);
}

// Equal once folded; folding keeps the length, and texts written alike need no folding.
bool equalFolded(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && (a == b || compareFolded(a, b) == 0);
}

// Sections up to this many lines are scanned rather than indexed.
constexpr std::size_t kScanLimit = 8;

// Position of the last "]" that is a character of its own, not the trail byte of a GBK character.
std::size_t lastClosingBracket(std::string_view line)
{
    std::size_t found = std::string_view::npos;
    gbk::forEachSingleByte(line, [&](std::size_t i) {
        if (line[i] == ']')
            found = i;
    });
    return found;
}

// At most `limit` bytes, never ending inside a GBK character.
std::string_view cutBytes(std::string_view s, std::size_t limit)
{
    if (s.size() <= limit)
        return s;
    std::size_t i = 0;
    while (i < limit) {
        const std::size_t width = gbk::charWidth(s, i);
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

} // namespace

IniFile IniFile::parse(std::string_view bytes)
{
    return parseOwned(std::string(bytes));
}

namespace {

// A slot holds a section's index + 1 in its low half (0: free) and the top half of the name's
// hash in its high half, so a probe rarely has to look at a section that is not the one asked for.
constexpr std::uint64_t tagOf(std::uint64_t hashOrSlot)
{
    return hashOrSlot & 0xFFFFFFFF00000000ull;
}

constexpr std::uint64_t slotFor(std::size_t index, std::size_t hash)
{
    return tagOf(hash) | std::uint32_t(index + 1);
}

constexpr std::size_t indexIn(std::uint64_t slot)
{
    return std::size_t(std::uint32_t(slot)) - 1;
}

} // namespace

void IniFile::grow()
{
    // at most half full, so probes stay short
    std::vector<std::uint64_t> slots(std::max<std::size_t>(16, m_slots.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        std::size_t at = m_sections[i].hash & mask;
        while (slots[at] != 0)
            at = (at + 1) & mask;
        slots[at] = slotFor(i, m_sections[i].hash);
    }
    m_slots = std::move(slots);
}

// The slot that holds the section named `name` under folding, or the free slot where it would go.
std::size_t IniFile::slotOf(std::size_t hash, std::string_view name) const
{
    const std::size_t mask = m_slots.size() - 1;
    std::size_t at = hash & mask;
    while (m_slots[at] != 0) {
        if (tagOf(m_slots[at]) == tagOf(hash)) {
            const Section& s = m_sections[indexIn(m_slots[at])];
            if (s.hash == hash && equalFolded(text(s.name), name))
                break;
        }
        at = (at + 1) & mask;
    }
    return at;
}

IniFile IniFile::parseOwned(std::string owned)
{
    if (owned.size() > kMaxFileBytes)
        throw std::runtime_error("INI text over 4 GiB");
    IniFile ini;
    ini.m_bytes = std::move(owned);
    ini.grow();
    bool current = false; // false: lines before any section, or of an unnamed or repeated one

    Lines lines(ini.m_bytes);
    for (std::string_view line; lines.next(line);) {
        line = trim(line);
        if (line.empty())
            continue;

        if (line.front() == '[') {
            const std::size_t close = lastClosingBracket(line);
            if (close != std::string_view::npos) {
                // blanks around the name go, as they do from an asked name, so "[ update ]" is found
                const std::string_view name = cutAtNul(trim(line.substr(1, close - 1)));
                current = false;
                if (name.empty())
                    continue; // the profile functions never find nor list a section without a name
                const std::size_t hash = hashFolded(name);
                const std::size_t slot = ini.slotOf(hash, name);
                if (ini.m_slots[slot] == 0) {
                    ini.m_slots[slot] = slotFor(ini.m_sections.size(), hash);
                    ini.m_sections.push_back(Section { ini.spanOf(name), hash, Index(ini.m_entries.size()), 0, 0, 0 });
                    if (ini.m_sections.size() * 2 > ini.m_slots.size())
                        ini.grow();
                    current = true;
                }
                continue;
            }
        }
        if (!current)
            continue;

        // entries only ever go to the last section added, so each section's stay together
        Entry entry;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            entry.key = ini.spanOf(cutAtNul(line));
        } else {
            entry.key = ini.spanOf(cutAtNul(trim(line.substr(0, eq))));
            entry.value = ini.spanOf(cutAtNul(trim(line.substr(eq + 1))));
            entry.hasValue = true;
        }
        ini.m_entries.push_back(entry);
        ++ini.m_sections.back().entryCount;
    }

    for (Section& s : ini.m_sections) {
        if (s.entryCount <= kScanLimit)
            continue;
        s.firstKey = Index(ini.m_keyIndex.size());
        for (Index i = 0; i < s.entryCount; ++i)
            ini.m_keyIndex.push_back(s.firstEntry + i);
        const auto begin = ini.m_keyIndex.begin() + std::ptrdiff_t(s.firstKey);
        const auto keyOf = [&ini](std::size_t entry) { return ini.text(ini.m_entries[entry].key); };
        // stable: among equal names the first entry stays in front, and unique keeps it
        std::stable_sort(begin, ini.m_keyIndex.end(),
            [&](std::size_t a, std::size_t b) { return compareFolded(keyOf(a), keyOf(b)) < 0; });
        const auto last = std::unique(begin, ini.m_keyIndex.end(),
            [&](std::size_t a, std::size_t b) { return compareFolded(keyOf(a), keyOf(b)) == 0; });
        ini.m_keyIndex.erase(last, ini.m_keyIndex.end());
        s.keyCount = Index(ini.m_keyIndex.size() - s.firstKey);
    }
    return ini;
}

const IniFile::Section* IniFile::find(std::string_view section) const
{
    if (m_slots.empty())
        return nullptr; // nothing parsed
    section = trim(section);
    const std::size_t slot = slotOf(hashFolded(section), section);
    return m_slots[slot] != 0 ? &m_sections[indexIn(m_slots[slot])] : nullptr;
}

const IniFile::Entry* IniFile::findEntry(const Section& section, std::string_view key) const
{
    key = trim(key);
    if (section.keyCount == 0) {
        for (std::size_t i = section.firstEntry; i < section.firstEntry + section.entryCount; ++i)
            if (equalFolded(text(m_entries[i].key), key))
                return &m_entries[i];
        return nullptr;
    }
    const auto begin = m_keyIndex.begin() + std::ptrdiff_t(section.firstKey);
    const auto end = begin + std::ptrdiff_t(section.keyCount);
    const auto it = std::lower_bound(begin, end, key,
        [this](std::size_t entry, std::string_view k) { return compareFolded(text(m_entries[entry].key), k) < 0; });
    return it != end && compareFolded(text(m_entries[*it].key), key) == 0 ? &m_entries[*it] : nullptr;
}

std::string IniFile::valueOf(const Section& section, std::string_view key, std::string_view def) const
{
    const Entry* e = trim(key).empty() ? nullptr : findEntry(section, key);
    const std::string_view value = e && e->hasValue ? unquote(text(e->value)) : def;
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
        names.emplace_back(text(s.name));
    return names;
}

std::vector<std::string> IniFile::sectionLines(std::string_view section) const
{
    std::vector<std::string> lines;
    const Section* s = find(section);
    if (!s)
        return lines;
    for (std::size_t i = s->firstEntry; i < s->firstEntry + s->entryCount; ++i) {
        const Entry& e = m_entries[i];
        const std::string_view key = text(e.key);
        if (key.empty() || key.front() == ';' || !e.hasValue)
            continue;
        // read back by name, so a repeated key gives its first value
        lines.push_back(std::string(key) + '=' + valueOf(*s, key, {}));
    }
    return lines;
}

bool IniFile::hasSection(std::string_view section) const
{
    return find(section) != nullptr;
}

} // namespace upd
