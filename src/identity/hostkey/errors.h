// The fixed errors of the host key. Callers test for them with Is(), through
// any wrapping.
#pragma once

#include "core/error.h"

namespace qv::hostkey {

// "hostkey: no key": the store holds no record.
const Error& ErrNoKey();
// "hostkey: key already exists": a create found a record.
const Error& ErrKeyExists();
// "hostkey: no key storage on this platform": no store, the running build has
// no signed identity, or the store would need the user's interaction.
const Error& ErrNoKeyStorage();
// "hostkey: no device id".
const Error& ErrNoDeviceID();
// "hostkey: key unavailable": wraps every failure of a prover's key load and
// of a local unenroll.
const Error& ErrKeyUnavailable();
// "hostkey: statement refused": wraps every refused statement.
const Error& ErrStatementRefused();
// "hostkey: sign-in proofs are signed by the machine key only".
const Error& ErrSigninMachineOnly();
// "hostkey: key storage is not ours". Declared for callers; never returned here.
const Error& ErrKeyStorageNotOurs();
// "hostkey: not the Windows user who linked this computer". Declared for
// callers; never returned here.
const Error& ErrNotLinkingUser();

}  // namespace qv::hostkey
