#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testrun {

// Runs `argv` (found on PATH) with stdin from nothing and stdout/stderr into `output` when
// given (nothing when empty); returns the exit status, or -1 when it could not be started or did
// not exit normally. Where minisign's program cannot run (under wine), "minisign" -G and -S are
// done in-process with libsodium, to the same file formats.
int run(const std::vector<std::string>& argv, const std::filesystem::path& output = {});
// True when `program` can be run by run().
bool onPath(const std::string& program);

} // namespace testrun
