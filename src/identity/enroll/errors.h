// The fixed errors of the enrollment and of the local state file. The host
// controller tells them apart by identity (Is), through any wrapping.
#pragma once

#include "core/error.h"

namespace qv::enroll {

// "enroll: not available": the signer, the browser opener or the owner
// question is missing.
const Error& ErrNotAvailable();
// "enroll: bad server URL": unparsable, no host, or user information.
const Error& ErrBadServerURL();
// "enroll: bad server URL scheme": neither ws, wss, http nor https.
const Error& ErrBadServerURLScheme();
// "enroll: the host key changed during enrollment".
const Error& ErrHostKeyChanged();
// "enroll: bad browser URL from the server".
const Error& ErrBadBrowserURL();
// "enroll: no confirmation in time": the browser never came back.
const Error& ErrNoConfirmation();
// "enroll: cancelled in the browser".
const Error& ErrCancelledInBrowser();
// "enroll: the server named no account": the finish answer lacks the owner.
const Error& ErrNoAccount();
// "enroll: the account was not accepted on this computer".
const Error& ErrNotAccepted();
// "enroll: rotation signatures do not match the statement".
const Error& ErrRotationMismatch();
// "enroll: bad rotation start answer".
const Error& ErrBadRotationStart();
// "enroll: the local state file is locked by another copy of the app".
const Error& ErrStateLocked();
// "enroll: removal queue is full".
const Error& ErrRemovalQueueFull();
// "enroll: the local state is too large to save": its encoded form is longer
// than the reader takes back.
const Error& ErrStateTooLarge();

}  // namespace qv::enroll
