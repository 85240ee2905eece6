/*
 * Brings a file up to date by a patch instead of a whole download. readInstalled() opens and
 * hashes the installed file, patchFor() picks the offer made for that hash, and fetchPatched()
 * downloads the patch, applies it and renames the result into place below the update folder. The
 * handle opened by readInstalled() is the one the patch is applied to, so it must stay open until
 * then.
 */
#include "PatchedFetch.h"

#include "FileSink.h"
#include "NativeFile.h"
#include "Patch.h"
#include "SafeFile.h"

namespace upd {

std::optional<InstalledFile> readInstalled(const ProgramTree& tree, const std::string& relPath,
    std::optional<std::uint64_t> onlyOfSize, ProgramTree::Folders* folders)
{
    try {
        ProgramTree::Folders own;
        const ProgramTree::KeptPlace place
            = tree.place(ProgramTree::Base::Program, relPath, false, folders ? *folders : own);
        // Comparing the size first spares reading and hashing a file that cannot be the one looked
        // for.
        if (onlyOfSize) {
            const auto info = native::infoAt(place.dir, place.leaf);
            if (!info || info->kind != native::Kind::Regular || info->size != *onlyOfSize)
                return std::nullopt;
        }
        InstalledFile f;
        f.fd = ProgramTree::openRegular(place.dir, place.leaf, &f.info);
        const auto digest = digestOf(f.fd.get(), f.info.size);
        if (!digest)
            return std::nullopt;
        f.digest = *digest;
        return f;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

bool mayPatch(const std::vector<PatchOffer>& offers, const FileDigest& want)
{
    // The installed file is not known yet, so only the wanted one is judged; patchFor() decides
    // once its hash is there.
    return !offers.empty() && want.size <= patch::kWindow && want.size != 0;
}

const PatchOffer* patchFor(const std::vector<PatchOffer>& offers, const FileDigest& installed, const FileDigest& want)
{
    if (installed.size > patch::kWindow || want.size > patch::kWindow || want.size == 0 || installed.size == 0)
        return nullptr;
    // The first match wins, not the smallest. A patch as large as the new file or larger would
    // save nothing and is passed over.
    for (const auto& offer : offers)
        if (offer.base == installed.blake2b && offer.patch.size < want.size)
            return &offer;
    return nullptr;
}

void fetchPatched(HttpClient& http, const ProgramTree& tree, const std::string& url, const std::string& relPath,
    const FileDigest& want, const PatchOffer& offer, const InstalledFile& installed,
    const std::function<void()>& progress, ProgramTree::Folders* folders)
{
    // The place holds a borrowed folder handle, so `own` has to outlive it when the caller gives
    // no folders.
    ProgramTree::Folders own;
    const ProgramTree::KeptPlace place = tree.place(ProgramTree::Base::Update, relPath, true, folders ? *folders : own);
    // The patch goes through its own check before the decoder sees a byte of it.
    FileSink patchSink(place.dir, place.leaf, &offer.patch);
    try {
        http.getInto(url, patchSink);
    } catch (const HttpError&) {
        // A patch longer than listed is reported as a file fault, other transfer errors go on
        // unchanged.
        if (patchSink.tooLong())
            throw FileError(FileFault::TooLong, patchSink.error());
        throw;
    }
    patchSink.verify();

    safefile::TempFile out;
    out.create(place.dir, place.leaf, 0666);
    // Compared before the rename, so that a wrong result never takes the listed name.
    if (!(patch::applyFiles(installed.fd.get(), patchSink.fd(), out.fd(), want.size, progress) == want))
        throw FileError(FileFault::HashMismatch, "the patched file does not match the list's hash");
    out.close();
    out.renameOver(place.leaf);
}

} // namespace upd
