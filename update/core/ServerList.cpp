/*
 * Writes the server list as INI text and reads the digests and patch offers back from a parsed
 * one. formatList() and the two section readers build their keys from the same constants and
 * patchKey(), so a change to the key layout has to keep both sides in step. A reader gives a
 * digest or an offer only when its values all parse, never a half-filled one.
 */
#include "ServerList.h"

#include "IniFile.h"

namespace upd {
namespace {

// Joins the prefix, number and suffix: n = 2 with "-from" gives "patch2-from".
std::string patchKey(std::size_t n, std::string_view suffix)
{
    return std::string(list::kPatchKey) + std::to_string(n) + std::string(suffix);
}

std::string line(std::string_view key, const std::string& value)
{
    return std::string(key) + "=" + value + "\r\n";
}

} // namespace

std::string formatList(const std::vector<ListEntry>& entries)
{
    std::string text;
    for (const auto& e : entries) {
        text += "[" + e.gbkName + "]\r\n" + line(list::kDateTimeKey, e.stamp.format())
            + line(list::kSizeKey, std::to_string(e.digest.size))
            + line(list::kBlake2bKey, digest::toHex(e.digest.blake2b));
        // Stops at the limit that patchesFromSection() reads up to; offers beyond it would never
        // be seen. Keys count from 1, the vector from 0, hence i + 1.
        for (std::size_t i = 0; i < e.patches.size() && i < list::kMaxPatches; ++i) {
            const PatchOffer& p = e.patches[i];
            text += line(patchKey(i + 1, list::kPatchFromSuffix), digest::toHex(p.base))
                + line(patchKey(i + 1, "-" + std::string(list::kSizeKey)), std::to_string(p.patch.size))
                + line(patchKey(i + 1, "-" + std::string(list::kBlake2bKey)), digest::toHex(p.patch.blake2b));
        }
    }
    return text;
}

std::optional<FileDigest> digestFromSection(const IniFile& ini, const std::string& section)
{
    const auto size = digest::parseSize(ini.readString(section, list::kSizeKey, ""));
    const auto hash = digest::parseHex(ini.readString(section, list::kBlake2bKey, ""));
    if (!size || !hash)
        return std::nullopt;
    return FileDigest { *size, *hash };
}

std::vector<PatchOffer> patchesFromSection(const IniFile& ini, const std::string& section)
{
    std::vector<PatchOffer> out;
    for (std::size_t n = 1; n <= list::kMaxPatches; ++n) {
        const auto base = digest::parseHex(ini.readString(section, patchKey(n, list::kPatchFromSuffix), ""));
        const auto size
            = digest::parseSize(ini.readString(section, patchKey(n, "-" + std::string(list::kSizeKey)), ""));
        const auto hash
            = digest::parseHex(ini.readString(section, patchKey(n, "-" + std::string(list::kBlake2bKey)), ""));
        // The numbers must run without a gap: with patch1 and patch3 present but patch2
        // incomplete, only patch1 is returned.
        if (!base || !size || !hash)
            break;
        out.push_back({ *base, FileDigest { *size, *hash } });
    }
    return out;
}

// The name depends on the patch's own hash alone, so patches with different hashes get different
// paths.
std::string patchPath(const FileDigest::Hash& patchHash)
{
    return std::string(list::kPatchFolder) + digest::toHex(patchHash) + std::string(list::kPatchSuffix);
}

} // namespace upd
