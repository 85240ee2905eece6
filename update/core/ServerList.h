#pragma once

#include "FileDigest.h"
#include "TimeStamp.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace upd {

class IniFile;

// The server list NAME.htm: one section per file, named by its GBK path ("\" between folders),
// with its time stamp, size and BLAKE2b-256, and the patches that make it from earlier versions.
// update-publish writes it with formatList(); the update run reads it with the functions below.
namespace list {

inline constexpr std::string_view kDateTimeKey = "datetime";
// Decimal byte count and 64 lowercase hex digits.
inline constexpr std::string_view kSizeKey = "size";
inline constexpr std::string_view kBlake2bKey = "blake2b";
// "patchN-from", "patchN-size", "patchN-blake2b" for N = 1, 2, ...: the hash of the file a patch
// applies to, and the patch's own size and hash. An updater without patches reads none of them.
inline constexpr std::string_view kPatchKey = "patch";
inline constexpr std::string_view kPatchFromSuffix = "-from";
inline constexpr std::size_t kMaxPatches = 16;
// Where the patches are served, below the server's address: "_patches/HASH.zst", HASH the patch's.
inline constexpr std::string_view kPatchFolder = "_patches/";
inline constexpr std::string_view kPatchSuffix = ".zst";

} // namespace list

// A zstd patch that makes the listed file from the file whose hash is `base`.
struct PatchOffer
{
    FileDigest::Hash base {};
    FileDigest patch; // the patch's own size and hash
    friend bool operator==(const PatchOffer&, const PatchOffer&) = default;
};

struct ListEntry
{
    std::string gbkName;
    TimeStamp stamp;
    FileDigest digest;
    std::vector<PatchOffer> patches;
};

std::string formatList(const std::vector<ListEntry>& entries);
// The listed digest of `section`; nullopt when either key is missing or malformed.
std::optional<FileDigest> digestFromSection(const IniFile& list, const std::string& section);
// The section's patches, in order; one with a key missing or malformed ends them.
std::vector<PatchOffer> patchesFromSection(const IniFile& list, const std::string& section);
// The patch's path below the server address (ASCII).
std::string patchPath(const FileDigest::Hash& patchHash);

} // namespace upd
