#pragma once

#include <string>

namespace upd {

// The folder of the running executable, always ending in "/".
std::string appPath();
// The same rule for any executable path (exposed for tests).
std::string folderOf(const std::string& executablePath);

} // namespace upd
