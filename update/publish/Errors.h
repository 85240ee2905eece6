#pragma once

#include <stdexcept>

namespace publish {

// A command line the tool cannot act on: exit status 2, with the usage.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The release cannot be written or checked as asked: exit status 1.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace publish
