// The fixed errors of the GPU pipeline. Callers compare them by identity with
// qv::Is, which also finds them through "%w" wrapping.
#pragma once

#include "core/error.h"

namespace qv::gpupipe {

// "gpupipe: protocol error": every GPP1 format or sequencing fault, wrapped
// as "gpupipe: protocol error: <detail>".
const Error& ErrGPUPipeProtocol();
// "gpupipe: not supported on this platform".
const Error& ErrGPUPipeNotSupported();
// "gpupipe: child not ready before the startup deadline".
const Error& ErrGPUPipeChildNotReady();
// "gpupipe: child did not answer in time".
const Error& ErrGPUPipeChildTimeout();
// "gpupipe: child exited": its output ended, or a write to it failed.
const Error& ErrGPUPipeChildExited();
// "gpupipe: invalid request": refused before anything reached the child.
const Error& ErrGPUPipeInvalidRequest();
// "gpupipe: pipeline ended": after a geometry change or Close.
const Error& ErrGPUPipeEnded();

// The two ways a byte stream runs dry, with the texts peers and logs know:
// "EOF" when it ended on a message boundary, "unexpected EOF" when it ended
// inside a message.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

}  // namespace qv::gpupipe
