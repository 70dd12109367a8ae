// The fixed errors of the RTCP codecs, compared by identity (qv::Is).
#pragma once

#include "core/error.h"

namespace qv::rtc::rtcp {

// Every refusal of received bytes wraps this.
const Error& ErrMalformed();

// A length field or count that runs past the datagram; wraps ErrMalformed()
// too. After it, the rest of a compound packet cannot be framed.
const Error& ErrTruncated();

}  // namespace qv::rtc::rtcp
