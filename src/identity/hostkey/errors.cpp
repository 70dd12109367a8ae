#include "identity/hostkey/errors.h"

namespace qv::hostkey {

const Error& ErrNoKey() {
  static const Error err = Error::New("hostkey: no key");
  return err;
}

const Error& ErrKeyExists() {
  static const Error err = Error::New("hostkey: key already exists");
  return err;
}

const Error& ErrNoKeyStorage() {
  static const Error err = Error::New("hostkey: no key storage on this platform");
  return err;
}

const Error& ErrNoDeviceID() {
  static const Error err = Error::New("hostkey: no device id");
  return err;
}

const Error& ErrKeyUnavailable() {
  static const Error err = Error::New("hostkey: key unavailable");
  return err;
}

const Error& ErrStatementRefused() {
  static const Error err = Error::New("hostkey: statement refused");
  return err;
}

const Error& ErrSigninMachineOnly() {
  static const Error err = Error::New("hostkey: sign-in proofs are signed by the machine key only");
  return err;
}

const Error& ErrKeyStorageNotOurs() {
  static const Error err = Error::New("hostkey: key storage is not ours");
  return err;
}

const Error& ErrNotLinkingUser() {
  static const Error err = Error::New("hostkey: not the Windows user who linked this computer");
  return err;
}

}  // namespace qv::hostkey
