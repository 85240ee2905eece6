// ListedName::map on arbitrary bytes: whatever it accepts stays inside the program folder. The
// input's lines, as one list, through ListedName::mapList: no accepted name lands on the
// updater's own files or on another accepted name's file.
#include "FuzzCheck.h"
#include "ListedName.h"
#include "SafeFile.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

// The GBK byte structure only (single bytes up to 80, the euro sign of code page 936; lead 81..FE,
// trail 40..7E or 80..FE); iconv also refuses some unassigned pairs, so passing this is necessary,
// not sufficient.
bool gbkShaped(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x80)
            continue;
        if (!fuzz::isGbkLead(c) || i + 1 == s.size())
            return false;
        const auto t = static_cast<unsigned char>(s[++i]);
        if (t < 0x40 || t == 0x7F || t == 0xFF)
            return false;
    }
    return true;
}

// The file a mapped name targets, letter case and "." parts aside.
std::string target(const std::string& relPath)
{
    std::string out;
    for (const auto& part : std::filesystem::path(relPath)) {
        std::string p = part.string();
        if (p.empty() || p == "." || p == "/")
            continue;
        for (char& c : p)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

void checkList(std::string_view input)
{
    std::vector<std::string> listed;
    while (!input.empty() && listed.size() < 64) {
        const std::size_t nl = input.find('\n');
        listed.emplace_back(input.substr(0, nl));
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    }
    const auto names = upd::ListedName::mapList(listed);
    FUZZ_CHECK(names.size() == listed.size());
    std::set<std::string> accepted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(names[i].listed == listed[i]);
        FUZZ_CHECK(names[i].refused == names[i].relPath.empty());
        FUZZ_CHECK(names[i].refused != names[i].why.empty());
        if (names[i].refused)
            continue;
        FUZZ_CHECK(names[i].relPath == upd::ListedName::map(listed[i]).relPath);
        const std::string t = target(names[i].relPath);
        FUZZ_CHECK(!t.empty() && !t.ends_with(".minisig"));
        for (const std::string own : { "update.ini", "temp_update.ini", "temp_files.lst" }) {
            FUZZ_CHECK(t != own); // downloaded to update/NAME
            FUZZ_CHECK(t != "update/" + own); // installed there
        }
        // what a sweep could take for a temporary file of a killed run
        FUZZ_CHECK(!upd::safefile::isTempName(t.substr(t.rfind('/') + 1)));
        FUZZ_CHECK(accepted.insert(t).second);
    }
    for (const auto& t : accepted) {
        if (t.ends_with(".bak"))
            FUZZ_CHECK(!accepted.contains(t.substr(0, t.size() - 4)));
        if (t.starts_with("update/"))
            FUZZ_CHECK(!accepted.contains(t.substr(7)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    namespace fs = std::filesystem;
    const std::string_view input = fuzz::bytes(data, size);
    checkList(input);
    const upd::ListedName name = upd::ListedName::map(input);

    FUZZ_CHECK(name.listed == input);

    if (!gbkShaped(input))
        FUZZ_CHECK(name.refused);
    if (name.refused) {
        FUZZ_CHECK(name.relPath.empty());
        return 0;
    }

    FUZZ_CHECK(!name.relPath.empty());
    FUZZ_CHECK(name.relPath.find('\0') == std::string::npos);
    FUZZ_CHECK(name.relPath.find('\\') == std::string::npos); // every separator became "/"
    const fs::path rel(name.relPath);
    FUZZ_CHECK(!rel.is_absolute() && !rel.has_root_path());
    for (const fs::path& part : rel)
        FUZZ_CHECK(part != "..");
    const std::string joined = (fs::path("/prog/") / rel).lexically_normal().string();
    FUZZ_CHECK(joined.starts_with("/prog/"));
    return 0;
}
