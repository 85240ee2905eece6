#pragma once

// Win32 helpers shared by the Windows forms of the file layer. Only the files in this folder
// include it.

#include "SafeFile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <windows.h>

namespace upd::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// "what: the system's reason (code)", in English where the system has it.
std::string errorText(const std::string& what, DWORD err);
// "the system's reason (code)".
std::string reasonText(DWORD err);
// Keeps `err` as this thread's last failure of the file layer, for native::lastErrorText(): the
// handles closed on the way out would overwrite GetLastError().
void noteError(DWORD err);
DWORD lastNotedError();

// Opens `name` (one part, UTF-8) in the open folder `dir` by a relative open of its own, never
// through a reparse point: a symbolic link or junction is opened as itself, and refused by
// the callers that look at isReparse(). `create`: FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, ...
// (NT dispositions); `folder`: must be / must not be a folder. Sets `err` to a Win32 error.
struct RelativeOpen
{
    DWORD access = 0;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD disposition = 1; // FILE_OPEN
    enum class Kind { Any, File, Folder } kind = Kind::Any;
};
HANDLE openAt(HANDLE dir, std::string_view name, const RelativeOpen& how, DWORD& err);

struct Identity
{
    DWORD volume = 0;
    std::uint64_t index = 0;
    DWORD attributes = 0;
    std::uint64_t size = 0;
    DWORD links = 0;
    auto operator<=>(const Identity& o) const { return volume != o.volume ? volume <=> o.volume : index <=> o.index; }
    bool operator==(const Identity& o) const { return volume == o.volume && index == o.index; }
    bool isFolder() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
    bool isReparse() const { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }
};
bool identityOf(HANDLE h, Identity& out);

// Renames (or hard-links) the open file `h` to `name` in the open folder `dir`, replacing what is
// there. The handle needs DELETE access for a rename.
bool renameAt(HANDLE h, HANDLE dir, std::string_view name, bool replace, DWORD& err);
bool linkAt(HANDLE h, HANDLE dir, std::string_view name, bool replace, DWORD& err);
// Marks the open file for removal when its last handle closes (needs DELETE access).
bool removeOnClose(HANDLE h);
// Removes `name` in `dir` when it is a regular file (no folder, no reparse point).
bool removeFileAt(HANDLE dir, std::string_view name);

} // namespace upd::win
