#pragma once

#include "NativeHandle.h"

#include <cstdint>
#include <filesystem>
#include <string>

// What a test may ask of the platform beyond the core's own file layer. Each of the "cannot"
// answers is empty where the platform can, and otherwise the reason, for GTEST_SKIP(): a case that
// cannot run is reported as skipped, never left out.
namespace testplatform {

// Symbolic links to files and folders.
std::string cannotLink();
// Permission and run bits kept by files.
std::string cannotKeepModes();
// FIFOs and devices in a folder.
std::string cannotMakeFifos();
// An open file read through a handle of its own that is still that file after its name has been
// given to another.
std::string cannotReopenWhatIsOpen();
// A child process that is a copy of this one (fork), with a file-size limit of its own.
std::string cannotFork();

// The program file of this process.
std::filesystem::path selfExecutable();
// The file position of an open file.
std::uint64_t positionOf(upd::NativeHandle fd);
// Makes a FIFO at `path`; false where there are none (see cannotMakeFifos()).
bool makeFifo(const std::filesystem::path& path);
// A pipe's two ends, owned by the caller; false when none could be made.
bool makePipe(upd::NativeHandle& readEnd, upd::NativeHandle& writeEnd);

} // namespace testplatform
