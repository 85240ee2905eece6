#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace upd {

// What starting the configured "exe" comes to, decided the way the desktop's "open" would take it.
struct ProgramStart
{
    enum class Kind {
        Nothing, // empty, or names neither a file nor an address: nothing is started
        Execute, // an executable file: started on its own, detached
        OpenFile, // an existing file that is not executable: handed to the desktop's opener
        OpenAddress, // an address with an http:, https: or file: scheme, as written
    };
    Kind kind = Kind::Nothing;
    std::string target; // UTF-8: an absolute path, or the address as written

    bool operator==(const ProgramStart&) const = default;
};

// `exe` is UTF-8; a relative name is taken from `currentFolder`. Nothing is made up: a name that
// is no file and has no such scheme starts nothing (it never becomes a web address).
ProgramStart programStartFor(std::string_view exe, const std::filesystem::path& currentFolder);

} // namespace upd
