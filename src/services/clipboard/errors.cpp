#include "services/clipboard/errors.h"

namespace qv::clipboard {

const Error& ErrLocked() {
  static const Error e = Error::New("clipboard: desktop is locked");
  return e;
}
const Error& ErrTooLarge() {
  static const Error e = Error::New("clipboard: text exceeds the limit");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("clipboard: watcher is closed");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("clipboard: clipboard request timed out");
  return e;
}
const Error& ErrUnsupported() {
  static const Error e = Error::New("clipboard: unsupported on this platform");
  return e;
}
const Error& ErrOwnEcho() {
  static const Error e = Error::New("clipboard: own write echo");
  return e;
}
const Error& ErrReadUnavailable() {
  static const Error e = Error::New("clipboard: pasteboard read unavailable");
  return e;
}
Error ErrWriteFailed() { return Error::New("clipboard: pasteboard write failed"); }
Error ErrChangeCountUnavailable() {
  return Error::New("clipboard: pasteboard change count unavailable");
}

std::string Reason(const Error& err) {
  if (Is(err, ErrLocked())) return "locked";
  if (Is(err, ErrTooLarge())) return "too_large";
  if (Is(err, ErrClosed())) return "closed";
  if (Is(err, ErrTimeout())) return "timeout";
  if (Is(err, ErrUnsupported())) return "unsupported";
  return "unavailable";
}

}  // namespace qv::clipboard
