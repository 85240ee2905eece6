#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace upd {

// Why a row of the run failed. Each failed row has exactly one, its first.
enum class RowFailure {
    RefusedName, // the name would lead out of the program folder, or is not GBK
    HttpStatus, // the server answered, but not with the file
    Connection, // no answer: the connection failed or broke off
    SizeMismatch, // the file is not the size the list gives
    HashMismatch, // the file's bytes are not the ones the list gives
    SignatureMismatch, // no signature, or one that does not verify
    NoKey, // the configuration holds no usable publisher key
    CannotWrite, // the download or the installed copy could not be written
};

struct RowFault
{
    RowFailure reason;
    std::string detail; // English, for standard error: the status line, the system's error text
    std::vector<std::string> servers; // the servers asked for the file, in order (UTF-8)
};

// A short English phrase for standard error ("HTTP error", "cannot write").
const char* describe(RowFailure reason);
// A short Chinese phrase for the failure box.
const char* chineseReason(RowFailure reason);
// Whether another try later can mend it (a server or disk trouble), or only the publisher
// or the configuration can.
bool retryCanHelp(RowFailure reason);

struct FailedFile
{
    std::string name; // UTF-8, as the row shows it
    RowFailure reason;
    std::vector<std::string> servers = {}; // named in the box when more than one was asked
};

// The box that ends a run with failed files (UTF-8): a first line that says whether another try
// can help, then each name with its reason (and the servers asked, when there were several); past kListedInBox names,
// the count of the rest.
std::string failureBoxText(const std::vector<FailedFile>& failed);
inline constexpr std::size_t kListedInBox = 20;

} // namespace upd
