#include "identity/enroll/errors.h"

namespace qv::enroll {

#define QV_ENROLL_FIXED_ERROR(name, text)      \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

QV_ENROLL_FIXED_ERROR(ErrNotAvailable, "enroll: not available")
QV_ENROLL_FIXED_ERROR(ErrBadServerURL, "enroll: bad server URL")
QV_ENROLL_FIXED_ERROR(ErrBadServerURLScheme, "enroll: bad server URL scheme")
QV_ENROLL_FIXED_ERROR(ErrHostKeyChanged, "enroll: the host key changed during enrollment")
QV_ENROLL_FIXED_ERROR(ErrBadBrowserURL, "enroll: bad browser URL from the server")
QV_ENROLL_FIXED_ERROR(ErrNoConfirmation, "enroll: no confirmation in time")
QV_ENROLL_FIXED_ERROR(ErrCancelledInBrowser, "enroll: cancelled in the browser")
QV_ENROLL_FIXED_ERROR(ErrNoAccount, "enroll: the server named no account")
QV_ENROLL_FIXED_ERROR(ErrNotAccepted, "enroll: the account was not accepted on this computer")
QV_ENROLL_FIXED_ERROR(ErrRotationMismatch, "enroll: rotation signatures do not match the statement")
QV_ENROLL_FIXED_ERROR(ErrBadRotationStart, "enroll: bad rotation start answer")
QV_ENROLL_FIXED_ERROR(ErrStateLocked,
                      "enroll: the local state file is locked by another copy of the app")
QV_ENROLL_FIXED_ERROR(ErrRemovalQueueFull, "enroll: removal queue is full")
QV_ENROLL_FIXED_ERROR(ErrStateTooLarge, "enroll: the local state is too large to save")

#undef QV_ENROLL_FIXED_ERROR

}  // namespace qv::enroll
