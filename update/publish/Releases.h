#pragma once

#include "FileDigest.h"
#include "TimeStamp.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the tool knows of the releases published before this one, so that it never makes a list
// that the users of an earlier one refuse (signed earlier) or take for the release they have (a
// melvora.exe stamp that is not later). Three sources: the list already in the release folder;
// the record beside the secret key, one line per list signed with it; and --previous, a copy of
// the live release folder or its served address, for a machine that has no record yet.
namespace publish {

struct Release
{
    std::string where; // for messages: "the list in /srv/r/2.0", "https://…"
    std::string listName; // UTF-8, "melvora.htm"
    std::optional<std::int64_t> signedTime;
    std::optional<upd::TimeStamp> mainStamp; // melvora.exe's datetime
    std::optional<upd::FileDigest::Hash> listHash;
};

// A served list and what its signature says, read without checking the signature: it can only
// raise the floor, never let anything through.
Release releaseOf(std::string where, std::string listName, const std::string& list, const std::string* signature);

// The record beside `secretKey`: `secretKey` with ".releases" appended.
std::filesystem::path recordBeside(const std::filesystem::path& secretKey);
// The releases the record lists for `listName` (ASCII letter case aside); none when it is
// missing. A record that cannot be read or parsed throws Failure: its protection is not dropped
// silently.
std::vector<Release> readRecord(const std::filesystem::path& record, const std::string& listName);
// Appends one line for a list just signed. False when the record cannot be written.
bool appendRecord(const std::filesystem::path& record, const Release& release, const std::string& keyId,
    const std::filesystem::path& folder);

// The list and its signature at `dirOrUrl` (a folder, or the http:// address the updater is
// configured with), fetched as the updater fetches them. Throws Failure when the list is not there.
Release previousRelease(const std::string& dirOrUrl, const std::string& gbkListName, const std::string& listName);

struct Override
{
    bool olderSignedTime = false;
    bool stampNotNewer = false;
};

// Throws Failure naming the release that a list signed at `signedTime` (nullopt: not signed),
// with melvora.exe stamped `mainStamp` and the bytes hashed `listHash`, would go back behind.
void refuseGoingBack(const std::vector<Release>& before, std::optional<std::int64_t> signedTime,
    std::optional<upd::TimeStamp> mainStamp, const upd::FileDigest::Hash& listHash, Override allow);

} // namespace publish
