#pragma once

#include <string>
#include <vector>

namespace publish {

// update-publish check URL --key PUB [...]: the arguments after "check". Fetches the served list,
// its signature and every listed file as the updater does, and reports what a user would meet.
// Returns 0 when everything is as the list says, 1 on any fault; throws UsageError.
int checkServed(const std::vector<std::string>& args);

} // namespace publish
