#include "rtc/rtcp/errors.h"

namespace qv::rtc::rtcp {

const Error& ErrMalformed() {
  static const Error err = Error::New("rtcp: malformed packet");
  return err;
}

const Error& ErrTruncated() {
  static const Error err = Error::Wrap("rtcp: truncated packet", {ErrMalformed()});
  return err;
}

}  // namespace qv::rtc::rtcp
