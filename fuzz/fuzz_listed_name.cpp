// ListedName::map on arbitrary bytes: whatever it accepts stays inside the program folder.
#include "FuzzCheck.h"
#include "ListedName.h"

#include <filesystem>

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

// Whether `s` has a "\" or "/" of its own (not the trail byte of a double-byte character).
bool hasSeparator(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (fuzz::isGbkLead(c) && i + 1 < s.size())
            ++i;
        else if (c == '\\' || c == '/')
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    namespace fs = std::filesystem;
    const std::string_view input = fuzz::bytes(data, size);
    const upd::ListedName name = upd::ListedName::map(input);

    FUZZ_CHECK(name.listed == input);
    const std::string last = name.lastPart();
    FUZZ_CHECK(input.ends_with(last));
    FUZZ_CHECK(!hasSeparator(last));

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
