#pragma once

#include <string>
#include <vector>

// The driver's run, given its arguments as UTF-8; `separator` ends a folder path.
int driverMain(const std::vector<std::string>& args, char separator);
// UPDATE_DRIVER_FSIZE, where the platform has a file-size limit; false on a bad value.
bool applyFileSizeLimit();
