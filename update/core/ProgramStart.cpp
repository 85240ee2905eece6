#include "ProgramStart.h"

#include "AsciiText.h"

#include <array>
#include <system_error>
#include <unistd.h>

namespace upd {

ProgramStart programStartFor(std::string_view exe, const std::filesystem::path& currentFolder)
{
    if (exe.empty())
        return {};
    for (std::string_view scheme : std::array<std::string_view, 3> { "http:", "https:", "file:" }) {
        if (exe.size() > scheme.size() && ascii::equalsNoCase(exe.substr(0, scheme.size()), scheme))
            return { ProgramStart::Kind::OpenAddress, std::string(exe) };
    }
    const std::filesystem::path file = currentFolder / std::filesystem::path(std::string(exe));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return {};
    const std::string absolute = std::filesystem::absolute(file, ec).lexically_normal().string();
    if (ec)
        return {};
    if (::access(absolute.c_str(), X_OK) == 0)
        return { ProgramStart::Kind::Execute, absolute };
    return { ProgramStart::Kind::OpenFile, absolute };
}

} // namespace upd
