#include "video/contracts/errors.h"

namespace qv::video {

const Error& ErrImageSizeMismatch() {
  static const Error err = Error::New("image size mismatch");
  return err;
}

const Error& ErrH264SessionInactive() {
  static const Error err = Error::New("video: H.264 session policy is inactive");
  return err;
}

const Error& ErrHardwareH264Unavailable() {
  static const Error err = Error::New("video: hardware H.264 encoder unavailable");
  return err;
}

const Error& ErrHardwareEncoderStartTimeout() {
  static const Error err = Error::New("video: hardware encoder start timed out");
  return err;
}

const Error& ErrCursorSamplingUnavailable() {
  static const Error err = Error::New("cursor sampling unavailable");
  return err;
}

const Error& ErrEncoderRetired() {
  static const Error err = Error::New("video encoder retired");
  return err;
}

const Error& ErrWriteAdmissionDenied() {
  static const Error err = Error::New("video write admission denied");
  return err;
}

const Error& ErrCaptureStopped() {
  static const Error err = Error::New("screen capture stopped");
  return err;
}

const Error& ErrCaptureUnavailable() {
  static const Error err = Error::New("screen capture unavailable");
  return err;
}

}  // namespace qv::video
