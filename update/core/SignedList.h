#pragma once

#include "Minisign.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The server list as the publisher signed it: NAME.htm beside NAME.htm.minisig. The list names
// every file with its size and hash, so its one signature covers the whole release; the signed
// time in its trusted comment may only move forward from one installed release to the next.
namespace upd::signedlist {

inline constexpr std::string_view kSignatureSuffix = ".minisig";

// "timestamp:<unix seconds>\tfile:<list name>"; minisign's default comment has the same fields.
std::string trustedComment(std::int64_t signedTime, std::string_view listName);

struct Verified
{
    std::int64_t signedTime = 0; // unix seconds
};

// Checks the list's bytes against its signature text: the key's signature over both, a signed
// time, and a "file:" field naming `listName` (ASCII letter case aside, as the server list names
// are compared), so the list of another subsystem does not pass for this one. On failure gives
// nullopt and the reason in `why` when given.
std::optional<Verified> verify(const minisign::PublicKey& key, std::string_view list, std::string_view signature,
    std::string_view listName, std::string* why = nullptr);

// The signed time of the installed version record, when the signature kept beside it holds; nullopt
// for a record without a valid one (none yet, or one installed before lists were signed).
std::optional<std::int64_t> recordSignedTime(
    const minisign::PublicKey& key, std::string_view record, std::string_view signature);
// The signed time that the record's signature claims: its trusted comment checked against the key,
// but not the record's bytes against the signature. recordSignedTime() gives this time or nullopt,
// so a list signed at or after it passes whether or not the record holds; only a list signed
// before it needs the record read to tell.
std::optional<std::int64_t> claimedSignedTime(const minisign::PublicKey& key, std::string_view signature);

} // namespace upd::signedlist
