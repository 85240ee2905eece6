/*
 * Decides how a configured name would be started, without starting it: an address scheme is looked
 * for first, then a regular file, which is either executed or opened.
 */
#include "ProgramStart.h"

#include "AsciiText.h"
#include "NativeFile.h"
#include "PathText.h"

#include <array>
#include <system_error>

namespace upd {

ProgramStart programStartFor(std::string_view exe, const std::filesystem::path& currentFolder)
{
    if (exe.empty())
        return {};
    for (std::string_view scheme : std::array<std::string_view, 3> { "http:", "https:", "file:" }) {
        // A bare "http:" with nothing after it is not taken as an address and goes on to the file
        // check.
        if (exe.size() > scheme.size() && ascii::equalsNoCase(exe.substr(0, scheme.size()), scheme))
            return { ProgramStart::Kind::OpenAddress, std::string(exe) };
    }
    // An absolute name replaces `currentFolder` here.
    const std::filesystem::path file = currentFolder / pathOf(exe);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return {};
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec)
        return {};
    if (native::isExecutable(absolute))
        return { ProgramStart::Kind::Execute, textOf(absolute) };
    return { ProgramStart::Kind::OpenFile, textOf(absolute) };
}

} // namespace upd
