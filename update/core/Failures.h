#pragma once

#include <string>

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
};

// A short English phrase for standard error ("HTTP error", "cannot write").
const char* describe(RowFailure reason);

} // namespace upd
