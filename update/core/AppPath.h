#pragma once

#include <string>

namespace upd {

// The folder of the running executable (UTF-8), always ending in its separator: "/", on
// Windows "\".
std::string appPath();
// The same rule for any executable path (exposed for tests).
std::string folderOf(const std::string& executablePath);

} // namespace upd
