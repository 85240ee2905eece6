// The names of temporary files, the same on every platform: the sweep of a later run finds them
// by this form and the tag of the run that made them.
#include "PathText.h"
#include "SafeFile.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace upd::safefile {
namespace {

constexpr std::string_view kTempMark = ".~upd.";
constexpr std::size_t kTagDigits = 16;

} // namespace

const std::string& tempTag()
{
    static const std::string tag = [] {
        std::random_device device;
        const std::uint64_t bits = (std::uint64_t(device()) << 32) ^ device();
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        return std::string(text);
    }();
    return tag;
}

std::string tempName(std::string_view targetName)
{
    static std::atomic<unsigned> counter { 0 };
    // keep the name within NAME_MAX however long the target's name is
    return "." + std::string(targetName.substr(0, 200)) + std::string(kTempMark) + tempTag() + "."
        + std::to_string(counter.fetch_add(1));
}

bool isTempName(std::string_view name, std::string* tag)
{
    // ".BASE.~upd.TAG.N": BASE not empty, TAG 16 lower-case hex digits, N decimal.
    const std::size_t mark = name.rfind(kTempMark);
    if (name.empty() || name.front() != '.' || mark == std::string_view::npos || mark < 2)
        return false;
    const std::string_view rest = name.substr(mark + kTempMark.size());
    if (rest.size() < kTagDigits + 2 || rest[kTagDigits] != '.' || rest.size() > kTagDigits + 11)
        return false;
    const std::string_view hex = rest.substr(0, kTagDigits);
    const std::string_view count = rest.substr(kTagDigits + 1);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos
        || count.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    if (tag)
        *tag = std::string(hex);
    return true;
}

std::string tempTarget(std::string_view name)
{
    if (!isTempName(name))
        return {};
    return std::string(name.substr(1, name.rfind(kTempMark) - 1));
}

std::filesystem::path tempBeside(const std::filesystem::path& target)
{
    const std::string name = tempName(textOf(target.filename()));
    return target.has_parent_path() ? target.parent_path() / pathOf(name) : pathOf(name);
}

} // namespace upd::safefile
