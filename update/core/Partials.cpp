/*
 * Keeps the list of unfinished downloads as a small text record and answers which of them can be
 * taken up again. load() turns the record into entries, set(), erase() and keepOnly() change the
 * entries in memory, and save() writes them back, so a change not followed by save() is unknown to
 * the next run. keepOnly() also deletes partial files on disk, while set() and erase() leave those
 * where they are. A FileError met on the way ends here, as an empty list, a false or a skipped
 * removal.
 */
#include "Partials.h"

#include "SafeFile.h"
#include "UpdateFiles.h"

#include <algorithm>

namespace upd {
namespace {

// A few lines per partial file; more than this is not ours.
constexpr std::size_t kMaxRecord = 1 << 20;

// Without a slash the result is empty; "a/b/c.bin" gives "a/b".
std::string folderOf(const std::string& relPath)
{
    const std::size_t slash = relPath.rfind('/');
    return slash == std::string::npos ? std::string() : relPath.substr(0, slash);
}

// One record per line: the hash, the size, the temporary file and the listed path, split by zero
// bytes (none of them holds one, nor a line end).
std::string recordText(const std::vector<Partials::Entry>& entries)
{
    std::string text;
    for (const auto& e : entries)
        text += digest::toHex(e.digest.blake2b) + '\0' + std::to_string(e.digest.size) + '\0' + e.leaf + '\0'
            + e.relPath + '\n';
    return text;
}

std::vector<std::string> fieldsOf(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Zero bytes separate fields rather than end them, so the tail after the last one counts too:
    // three zero bytes make four fields, and an empty line makes one empty field.
    for (std::size_t at; (at = line.find('\0', start)) != std::string_view::npos; start = at + 1)
        fields.emplace_back(line.substr(start, at - start));
    fields.emplace_back(line.substr(start));
    return fields;
}

} // namespace

Partials Partials::load(const ProgramTree& tree)
{
    Partials p;
    std::string text;
    try {
        const ProgramTree::Place place = tree.place(ProgramTree::Base::Program, files::kPartials, false);
        const UniqueFd fd = ProgramTree::openRegular(place.dir.get(), place.leaf);
        text = safefile::readStart(fd.get(), kMaxRecord).value_or("");
    } catch (const FileError&) {
        return p;
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // A last line without its line end was cut short, so it is dropped rather than read as a
        // record.
        if (end == std::string::npos)
            break;
        const auto f = fieldsOf(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (f.size() != 4)
            continue;
        const auto hash = digest::parseHex(f[0]);
        const auto size = digest::parseSize(f[1]);
        // A bad line is skipped and the others still count. The leaf must have the temporary form
        // because keepOnly() deletes by that name.
        if (hash && size && safefile::isTempName(f[2]) && !f[3].empty())
            p.m_entries.push_back({ f[3], f[2], FileDigest { *size, *hash } });
    }
    return p;
}

bool Partials::save(const ProgramTree& tree) const
{
    try {
        // No record at all when nothing is kept, so that a clean folder looks as it always did.
        const ProgramTree::Place place = tree.place(ProgramTree::Base::Program, files::kPartials, m_entries.size() > 0);
        if (m_entries.empty())
            return safefile::removeFile(place.dir.get(), place.leaf);
        return safefile::writeAt(place.dir.get(), place.leaf, recordText(m_entries));
    } catch (const FileError&) {
        return false;
    }
}

std::set<std::string> Partials::keptPaths() const
{
    const std::string update(files::kUpdateFolder);
    std::set<std::string> paths;
    for (const auto& e : m_entries) {
        const std::string folder = folderOf(e.relPath);
        // For "data/a.bin" this gives the update folder, "data/" and the leaf; a file at the top
        // gets no extra slash.
        paths.insert(update + (folder.empty() ? "" : folder + "/") + e.leaf);
    }
    return paths;
}

const Partials::Entry* Partials::find(const std::string& relPath, const FileDigest& digest) const
{
    // The pointer leads into m_entries, so it must not be used after set(), erase() or keepOnly().
    for (const auto& e : m_entries)
        if (e.relPath == relPath && e.digest == digest)
            return &e;
    return nullptr;
}

void Partials::set(Entry entry)
{
    // Keeps one entry per path, the newest.
    erase(entry.relPath);
    m_entries.push_back(std::move(entry));
}

void Partials::erase(const std::string& relPath)
{
    std::erase_if(m_entries, [&](const Entry& e) { return e.relPath == relPath; });
}

void Partials::keepOnly(const ProgramTree& tree, const std::vector<std::pair<std::string, FileDigest>>& wanted)
{
    std::vector<Entry> kept;
    for (auto& e : m_entries) {
        const bool still = std::any_of(
            wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == e.relPath && w.second == e.digest; });
        if (still) {
            kept.push_back(std::move(e));
            continue;
        }
        try {
            // relPath serves only to open the folder; the file removed is the temporary one beside
            // it. The entry is dropped even when the removal fails.
            const ProgramTree::Place place = tree.place(ProgramTree::Base::Update, e.relPath, false);
            safefile::removeFile(place.dir.get(), e.leaf);
        } catch (const FileError&) {
            // its folder is gone, and the file with it
        }
    }
    m_entries = std::move(kept);
}

} // namespace upd
