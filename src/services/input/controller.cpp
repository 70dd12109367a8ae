#include "services/input/controller.h"

namespace qv::input {

#define QV_FIXED_ERROR(name, text)             \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

QV_FIXED_ERROR(ErrKeyEventIgnored, "input: key event ignored")
QV_FIXED_ERROR(ErrRelativeMoveUnsupported,
               "input: relative mouse move is not supported by this controller")
QV_FIXED_ERROR(ErrPermissionRequired, "Accessibility permission is required for remote input")
QV_FIXED_ERROR(ErrTextUnsupported, "input: text typing is not supported on this platform")
QV_FIXED_ERROR(ErrTextLocked, "input: the locked desktop refused text input")
QV_FIXED_ERROR(ErrTextScreenSaver, "input: the screen saver refused text input")
QV_FIXED_ERROR(ErrTextSecureDesktop, "input: the secure desktop refused text input")
QV_FIXED_ERROR(ErrKeyUnsupported, "input: unsupported key")

#undef QV_FIXED_ERROR

}  // namespace qv::input
