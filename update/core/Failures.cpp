#include "Failures.h"

namespace upd {

const char* describe(RowFailure reason)
{
    switch (reason) {
    case RowFailure::RefusedName:
        return "refused name";
    case RowFailure::HttpStatus:
        return "HTTP error";
    case RowFailure::Connection:
        return "connection error";
    case RowFailure::SizeMismatch:
        return "size mismatch";
    case RowFailure::HashMismatch:
        return "hash mismatch";
    case RowFailure::SignatureMismatch:
        return "signature does not verify";
    case RowFailure::NoKey:
        return "no publisher key";
    case RowFailure::CannotWrite:
        return "cannot write";
    }
    return "failed";
}

} // namespace upd
