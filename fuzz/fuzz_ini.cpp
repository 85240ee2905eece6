// IniFile::parse on arbitrary bytes, then every query it offers on what it found.
#include "FuzzCheck.h"
#include "Gbk.h"
#include "IniFile.h"
#include "ServerList.h"

#include <algorithm>
#include <set>
#include <string>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// ASCII letters of the other case; the trail byte of a double-byte character is no letter and stays.
std::string swapCase(std::string_view s)
{
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (fuzz::isGbkLead(c) && i + 1 < out.size())
            ++i;
        else if (c >= 'a' && c <= 'z')
            out[i] = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            out[i] = char(c - 'A' + 'a');
    }
    return out;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (fuzz::isGbkLead(c) && i + 1 < out.size())
            ++i;
        else if (c >= 'A' && c <= 'Z')
            out[i] = char(c - 'A' + 'a');
    }
    return out;
}

bool padded(std::string_view s)
{
    return !s.empty() && (isBlank(s.front()) || isBlank(s.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    const std::string_view input = fuzz::bytes(data, size);
    const upd::IniFile ini = upd::IniFile::parse(input);
    const std::string def = "\x01-default-\x01";

    std::set<std::string> folded;
    for (const std::string& section : ini.sections()) {
        FUZZ_CHECK(!section.empty());
        FUZZ_CHECK(section.find('\0') == std::string::npos);
        FUZZ_CHECK(section.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(input.find(section) != std::string_view::npos);
        // each section once, whatever letter case its repetitions use
        FUZZ_CHECK(folded.insert(lower(section)).second);
        // blanks inside the brackets are dropped; only blanks in front of a NUL that cut the name
        // stay, and such a name is listed as it stands but asked for trimmed, as the profile
        // functions do
        if (padded(section)) {
            FUZZ_CHECK(input.find(section + '\0') != std::string_view::npos);
            continue;
        }
        FUZZ_CHECK(ini.hasSection(section));
        FUZZ_CHECK(ini.hasSection(swapCase(section)));

        const auto lines = ini.sectionLines(section);
        FUZZ_CHECK(ini.sectionLines(swapCase(section)) == lines);
        for (const std::string& line : lines) {
            const std::size_t eq = line.find('=');
            FUZZ_CHECK(eq != std::string::npos && eq > 0);
            const std::string key = line.substr(0, eq);
            const std::string value = line.substr(eq + 1);
            FUZZ_CHECK(key.front() != ';');
            FUZZ_CHECK(value.size() <= upd::IniFile::kMaxValueBytes);
            FUZZ_CHECK(key.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(input.find(key) != std::string_view::npos);
            if (padded(key)) {
                // blanks kept in front of a NUL that cut the name; asked for trimmed
                FUZZ_CHECK(input.find(key + '\0') != std::string_view::npos);
                continue;
            }
            // a line reads its key back by name with an empty default, so a bare earlier key of the
            // same name gives "key=" here and the caller's default in readString
            FUZZ_CHECK(ini.readString(section, key, "") == value);
            const std::string byName = ini.readString(section, key, def);
            FUZZ_CHECK(byName == value || (value.empty() && byName == def));
            FUZZ_CHECK(ini.readString(swapCase(section), swapCase(key), def) == byName);
            FUZZ_CHECK(ini.readString(section, " " + key + "\t", def) == byName);
        }
    }

    // The list's own keys: what the run reads from a section, written back as update-publish writes
    // it, reads back the same.
    std::vector<upd::ListEntry> entries;
    for (const std::string& section : ini.sections()) {
        const auto digest = upd::digestFromSection(ini, section);
        const auto patches = upd::patchesFromSection(ini, section);
        FUZZ_CHECK(patches.size() <= upd::list::kMaxPatches);
        // update-publish lists only names that are whole GBK text, so a name that ends in a lone
        // lead byte (which would swallow the "]") is never written
        if (digest && !padded(section) && section.find_first_of("[]") == std::string::npos
            && upd::gbk::isValid(section))
            entries.push_back({ section, upd::TimeStamp {}, *digest, patches });
    }
    const upd::IniFile written = upd::IniFile::parse(upd::formatList(entries));
    const auto writtenSections = written.sections();
    FUZZ_CHECK(writtenSections.size() == entries.size());
    for (const auto& e : entries) {
        FUZZ_CHECK(std::find(writtenSections.begin(), writtenSections.end(), e.gbkName) != writtenSections.end());
        FUZZ_CHECK(upd::digestFromSection(written, e.gbkName) == e.digest);
        FUZZ_CHECK(upd::patchesFromSection(written, e.gbkName) == e.patches);
    }

    // CR, LF and CRLF all end a line, and an empty line reads as nothing: with every CR made an
    // LF the file reads the same.
    std::string lfOnly(input);
    for (char& c : lfOnly)
        if (c == '\r')
            c = '\n';
    const upd::IniFile same = upd::IniFile::parse(lfOnly);
    FUZZ_CHECK(same.sections() == ini.sections());
    for (const std::string& section : ini.sections())
        FUZZ_CHECK(same.sectionLines(section) == ini.sectionLines(section));

    // A name that is no section gives the default.
    const std::string missing = "\x01no such section\x01";
    if (!folded.contains(lower(missing))) {
        FUZZ_CHECK(!ini.hasSection(missing));
        FUZZ_CHECK(ini.readString(missing, "k", def) == def);
        FUZZ_CHECK(ini.sectionLines(missing).empty());
    }
    return 0;
}
