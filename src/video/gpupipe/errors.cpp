#include "video/gpupipe/errors.h"

namespace qv::gpupipe {

#define QV_GPUPIPE_FIXED_ERROR(name, text)     \
  const Error& name() {                        \
    static const Error err = Error::New(text); \
    return err;                                \
  }

QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeProtocol, "gpupipe: protocol error")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeNotSupported, "gpupipe: not supported on this platform")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeChildNotReady,
                       "gpupipe: child not ready before the startup deadline")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeChildTimeout, "gpupipe: child did not answer in time")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeChildExited, "gpupipe: child exited")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeInvalidRequest, "gpupipe: invalid request")
QV_GPUPIPE_FIXED_ERROR(ErrGPUPipeEnded, "gpupipe: pipeline ended")
QV_GPUPIPE_FIXED_ERROR(ErrEOF, "EOF")
QV_GPUPIPE_FIXED_ERROR(ErrUnexpectedEOF, "unexpected EOF")

#undef QV_GPUPIPE_FIXED_ERROR

}  // namespace qv::gpupipe
