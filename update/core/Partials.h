#pragma once

#include "FileDigest.h"
#include "ProgramTree.h"

#include <set>
#include <string>
#include <vector>

namespace upd {

// The downloads that a run left part way, kept in their temporary files below the update folder
// so that the next run asks for the rest only. Each is taken up only for the very file it was
// started for: the same listed name, size and hash. The record is written before the bytes come,
// so that a run killed in the transfer leaves its partial file named.
class Partials
{
public:
    struct Entry
    {
        std::string relPath; // the listed file's path below the program folder ("/" separated)
        std::string leaf; // the temporary file beside update/relPath
        FileDigest digest; // what the list said the file is when the download started
    };

    // Only worth keeping from this size on: a smaller file is fetched again whole.
    static constexpr std::uint64_t kFrom = 256 * 1024;

    // The record in the update folder; a missing or garbled one holds nothing.
    static Partials load(const ProgramTree& tree);
    // Writes the record whole. False when it cannot be written (then nothing is resumed later).
    bool save(const ProgramTree& tree) const;

    // The partial files' paths from the program folder, for the sweep to leave alone.
    std::set<std::string> keptPaths() const;
    // The partial file of `relPath` when it was started for `digest`.
    const Entry* find(const std::string& relPath, const FileDigest& digest) const;
    void set(Entry entry);
    void erase(const std::string& relPath);
    // Removes every partial file whose name and digest is in none of `wanted` (relPath, digest).
    void keepOnly(const ProgramTree& tree, const std::vector<std::pair<std::string, FileDigest>>& wanted);
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<Entry> m_entries;
};

} // namespace upd
