// The fixed errors of the capture and encoder contracts. Callers compare them
// by identity with qv::Is, which also finds them through "%w" wrapping. Most
// texts carry no package prefix; they are exactly what peers and logs expect.
//
// The terminal encoder errors (ErrTerminalH264, ErrTerminalHEVC,
// ErrTerminalAV1) live with the H.264 session policy.
#pragma once

#include "core/error.h"

namespace qv::video {

// "image size mismatch": Encode or EncodeBGRA got a frame of another size
// than the encoder's configured one.
const Error& ErrImageSizeMismatch();
// "video: H.264 session policy is inactive": the preferred and software
// H.264 constructors refuse a revoked or absent session policy.
const Error& ErrH264SessionInactive();
// "video: hardware H.264 encoder unavailable": the isolated software start.
const Error& ErrHardwareH264Unavailable();
// "video: hardware encoder start timed out": compared by codec negotiation.
const Error& ErrHardwareEncoderStartTimeout();
// "cursor sampling unavailable": every Sample of the unavailable sampler.
const Error& ErrCursorSamplingUnavailable();
// "video encoder retired": codec negotiation's registry, for an encoder that
// was already retired.
const Error& ErrEncoderRetired();
// "video write admission denied": the stream producers' media writer, for a
// write that was not admitted.
const Error& ErrWriteAdmissionDenied();
// "screen capture stopped": the running capture stream ended for good; every
// later frame request fails the same way until the owner makes a new source.
// Wrapped with the native reason ("screen capture stopped: <reason>").
const Error& ErrCaptureStopped();
// "screen capture unavailable": the capture never started; the stand-in
// source fails every frame request with it, wrapped with the reason.
const Error& ErrCaptureUnavailable();

}  // namespace qv::video
