// The property the SDP fuzzer checks, kept in the library so that the unit
// tests run the very same check over their table of nasty inputs.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::rtc::sdp {

// Parses `text`; when it parses, writes it, parses that again and requires
// the same description and the same written text, and runs every accessor
// (their errors are fine, crashes are not). Ok when `text` is refused or the
// property holds; otherwise an error saying which part broke.
Result<void> CheckRoundTrip(std::string_view text);

}  // namespace qv::rtc::sdp
