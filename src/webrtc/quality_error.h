// The "quality_error" message: an operator-visible failure (capture, input,
// quality changes) as a "hostmsg." code the viewer localises, sent on the
// reliable control channel.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "channels/data_channel.h"

namespace qv::webrtc {

// Sends {"error":{"code","params"?,"detail"?},"type":"quality_error"} on
// `ch` (params and detail omitted when empty); a failed send is logged.
void SendQualityError(ControlChannel& ch, std::string_view code,
                      const std::map<std::string, std::string>& params, std::string_view detail);

}  // namespace qv::webrtc
