#pragma once

#include "SafeFile.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The few file operations that the shared code needs and each platform does its own way.
namespace upd::native {

enum class Opened {
    Ok,
    Missing, // no such file, or a folder on the way is missing
    WayNotFolder, // a part of the way is a file
    Folder, // a folder where the file was expected
    Failed,
};

struct PathFile
{
    UniqueFd fd;
    Opened status = Opened::Failed;
    std::string error; // with Failed: why, in English
};

// Opens an existing file for reading without ever blocking on a FIFO or device.
PathFile openForReading(const std::filesystem::path& file);
// Opens a folder named by a path (reached however the path leads).
UniqueFd openFolderPath(const std::filesystem::path& folder, std::string* error = nullptr);

// At most `size` bytes from the current position: the count, 0 at the end, -1 on failure.
long long readSome(NativeHandle fd, void* data, std::size_t size);
// The size of an open regular file; nullopt for anything else or when it cannot be told.
std::optional<std::uint64_t> regularSize(NativeHandle fd);
// The text of the last failure of the calls above, on this thread.
std::string lastErrorText();

// Reads an open file at offsets while another thread writes it. The handle's own position is left
// alone: on POSIX that is pread; Windows reads at an offset move the position, so there the
// reader opens a handle of its own.
class OffsetReader
{
public:
    explicit OffsetReader(NativeHandle fd); // `fd` must outlive it
    bool ok() const;
    long long read(void* data, std::size_t size, std::uint64_t at);

private:
    NativeHandle m_fd;
    UniqueFd m_own;
};

// Gives `temp` the permission bits of the regular file `leaf` in `dir`, if there is one. Windows
// keeps none.
void keepModeOf(NativeHandle dir, const std::string& leaf, NativeHandle temp);
// Whether the system starts `file` as a program of its own.
bool isExecutable(const std::filesystem::path& file);

} // namespace upd::native
