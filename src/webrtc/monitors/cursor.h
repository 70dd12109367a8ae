// The cursor subscription. No cursor sampler exists on this platform and no
// capture source reports a cursor embedding: the pointer reaches the viewer
// inside the captured picture, and every subscription is answered with one
// "cursor_capabilities" whose mode is "unavailable" (no "cursor_state"
// follows).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::webrtc {

inline constexpr std::size_t kMaxCursorStreamId = 128;

// The answer to one "cursor_subscribe": none for a message to ignore
// (version other than 1, a stream id that is not a string of 1 to 128
// bytes, "enabled" false).
std::optional<json::Value> CursorSubscribeAnswer(const json::Value& msg);

// {"type", "version": 1, "stream_id", "mode", "coordinate_space"}; a mode
// other than "embedded" or "separate" is sent as "unavailable".
json::Value CursorCapabilitiesMessage(std::string_view stream_id, std::string_view mode);

}  // namespace qv::webrtc
