/*
 * Ties a server list to its signature and to the time it was signed. Each check first has minisign
 * verify the signature or its comment, and only then takes fields from the comment that came back,
 * so no field is used from a comment that failed. verify() also compares the list name; the two
 * functions for the installed record need only the time.
 */
#include "SignedList.h"

#include "AsciiText.h"
#include "Gbk.h"

#include <charconv>

namespace upd::signedlist {
namespace {

void setWhy(std::string* why, std::string_view text)
{
    if (why)
        *why = text;
}

// The whole field must be one non-negative decimal number that fits 64 bits. "1700000000" passes;
// "17x" fails because parsing stops before the end, and "-5" because it is below zero.
std::optional<std::int64_t> signedTimeOf(std::string_view comment)
{
    const auto field = minisign::commentField(comment, "timestamp");
    if (!field || field->empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    if (ec != std::errc() || end != field->data() + field->size() || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

// The tab separates the two fields, which verify() looks up again by the names "timestamp" and
// "file".
std::string trustedComment(std::int64_t signedTime, std::string_view listName)
{
    return "timestamp:" + std::to_string(signedTime) + "\tfile:" + std::string(listName);
}

std::optional<Verified> verify(const minisign::PublicKey& key, std::string_view list, std::string_view signature,
    std::string_view listName, std::string* why)
{
    // On failure verifyBytes() is handed `why` itself; the later checks set their own reason.
    const auto comment = minisign::verifyBytes(key, list, signature, why);
    if (!comment)
        return std::nullopt;
    const auto time = signedTimeOf(*comment);
    if (!time) {
        setWhy(why, "the list's signature carries no signed time");
        return std::nullopt;
    }
    const auto file = minisign::commentField(*comment, "file");
    // Folded in UTF-8, where no byte of a double-byte character looks like a letter.
    if (!file || !ascii::equalsNoCase(gbk::toUtf8Lossy(*file), gbk::toUtf8Lossy(listName))) {
        setWhy(why, "the signature is for another list");
        return std::nullopt;
    }
    return Verified { *time };
}

std::optional<std::int64_t> recordSignedTime(
    const minisign::PublicKey& key, std::string_view record, std::string_view signature)
{
    const auto comment = minisign::verifyBytes(key, record, signature);
    if (!comment)
        return std::nullopt;
    return signedTimeOf(*comment);
}

std::optional<std::int64_t> claimedSignedTime(const minisign::PublicKey& key, std::string_view signature)
{
    // Takes no record bytes, so the time says nothing about whether the record itself is intact.
    const auto comment = minisign::verifyComment(key, signature);
    if (!comment)
        return std::nullopt;
    return signedTimeOf(*comment);
}

} // namespace upd::signedlist
