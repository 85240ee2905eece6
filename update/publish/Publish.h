#pragma once

#include <string>
#include <vector>

namespace publish {

// update-publish DIR --subsys NAME [...]: the arguments after the program name. Returns the exit
// status; throws UsageError or Failure.
int publishRelease(const std::vector<std::string>& args);

} // namespace publish
