// The capture-source kinds, the state of each source the viewer is told
// ("capture_source_state"), and the host's other capture-source messages
// ("capture_source_result", "capture_source_retarget"). Plain functions of
// their inputs; the switcher decides when they are sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::webrtc::capturesource {

// Facts about the host's login sessions. No provider exists on this
// platform, so the peer's facts are all zero.
struct CaptureSourceFacts {
  bool known = false;
  std::uint16_t protocol = 0;  // non-zero for a remote-desktop session
  std::uint32_t state = 0;     // non-zero when the session is not the active one
  bool locked = false;
  bool other_active_remote = false;
  bool admin = false;
  bool console_known = false;
  std::string console_user{};
  bool console_other_user = false;

  // Known, remote and not the active session.
  bool Disconnected() const { return known && protocol != 0 && state != 0; }
};

// Only the exact lower-case kinds name a source a viewer may ask for.
bool IsCaptureSourceKind(std::string_view text);

// The peer's capture flags the states are computed from.
struct SourceFlags {
  bool failing = false;              // the current source fails
  bool service_unavailable = false;  // the service capture could not be opened
  bool service_busy = false;         // it serves another session
};

struct SourceStates {
  std::string service{};
  std::string session{};
  std::string console{};  // empty unless the console is offered
  std::string service_view{};
  std::string service_user{};  // always empty: no provider names it
  std::string console_view{};
  std::string console_user{};
  bool console_other_user = false;

  friend bool operator==(const SourceStates&, const SourceStates&) = default;
};

// `effective` is the kind in effect; the console fields are filled only
// when the console is offered.
SourceStates ComputeSourceStates(std::string_view effective, const SourceFlags& flags,
                                 const CaptureSourceFacts& facts, bool console_offered);

// {"type":"capture_source_state","active",...,"service",...,"session",...}
// with the console and view fields left out when empty.
std::string CaptureSourceStateMessage(std::string_view active, const SourceStates& states);

struct CaptureSourceResult {
  std::string request_id{};
  std::string source{};
  bool accepted = false;
  bool restart_media = false;
  std::string error{};  // a refusal reason; left out when empty

  friend bool operator==(const CaptureSourceResult&, const CaptureSourceResult&) = default;
};

std::string CaptureSourceResultMessage(const CaptureSourceResult& result);

// {"type":"capture_source_retarget","source":"console","phase":...}.
std::string CaptureSourceRetargetMessage(std::string_view phase);

}  // namespace qv::webrtc::capturesource
