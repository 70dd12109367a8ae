// The members of a viewer's "quality_request" as a log line shows them.
// Apart from the rest of the request's handling, so that the dispatcher
// that logs a request's start needs nothing else of quality control.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::webrtc {

// A member's value in its default text form (a string as it is, anything
// else as JSON text), for a log line: control characters and DEL dropped,
// invalid UTF-8 as U+FFFD, and once 2048 bytes are kept the rest replaced
// by "...(truncated)"; "" when absent or null. Every log line that shows a
// request's members goes through it: they are the viewer's text.
std::string BoundedQualityRequestField(const json::Value& msg, std::string_view name);

}  // namespace qv::webrtc
