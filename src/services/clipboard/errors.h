// The clipboard's fixed errors and the reason words the viewer hears for
// them.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::clipboard {

const Error& ErrLocked();           // "clipboard: desktop is locked"
const Error& ErrTooLarge();         // "clipboard: text exceeds the limit"
const Error& ErrClosed();           // "clipboard: watcher is closed"
const Error& ErrTimeout();          // "clipboard: clipboard request timed out"
const Error& ErrUnsupported();      // "clipboard: unsupported on this platform"
const Error& ErrOwnEcho();          // "clipboard: own write echo"
const Error& ErrReadUnavailable();  // "clipboard: pasteboard read unavailable"
// Made afresh at each failure; both map to "unavailable".
Error ErrWriteFailed();             // "clipboard: pasteboard write failed"
Error ErrChangeCountUnavailable();  // "clipboard: pasteboard change count unavailable"

// "locked", "too_large", "closed", "timeout", "unsupported", else
// "unavailable".
std::string Reason(const Error& err);

}  // namespace qv::clipboard
