// The operator's monitor focus: "monitor_focus" binds keyboard and mouse to
// one monitor and is answered by exactly one "monitor_focus_ack".
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "webrtc/monitors/monitor_service.h"

namespace qv::webrtc {

bool MonitorService::Eligible(int id) const {
  if (id == active_id_) return true;
  auto s = set_.Get(id);
  if (!s) return false;
  std::lock_guard slock(s->mu);
  return s->active;
}

void MonitorService::HandleMonitorFocus(int id, std::string request_id, std::string incarnation) {
  auto answer = [&](std::string_view code, std::string_view detail = {}) {
    Send(MonitorFocusAckMessage(id, request_id, incarnation, code.empty(), code, detail));
  };
  // Clears the pending request when it is still this one.
  auto clear_if_ours = [&] {
    if (focus_pending_id_ == id && focus_request_id_ == request_id) {
      focus_pending_ = false;
      focus_pending_id_ = 0;
      focus_request_id_.clear();
      PublishFocus();
    }
  };
  std::uint32_t display_id = 0;
  std::string early;
  {
    std::lock_guard lock(mu_);
    early = [&]() -> std::string {
      if (focus_pending_ || focus_pending_id_ != 0) return "hostmsg.monitor.focusBusy";
      if (closed_) return "hostmsg.monitor.focusSessionClosed";
      if (!CanonicalDesktopIncarnation(incarnation) || incarnation != env_.desktop_incarnation) {
        return "hostmsg.monitor.desktopChanged";
      }
      focus_protocol_active_ = true;
      focus_pending_ = true;
      focus_pending_id_ = id;
      focus_request_id_ = request_id;
      PublishFocus();
      const video::MonitorInfo* m = FindMonitor(monitor_list_, id);
      const bool eligible = m != nullptr && Eligible(id);
      if (m == nullptr || !env_.rebind_input || !eligible) {
        clear_if_ours();
        return m != nullptr && !eligible ? "hostmsg.monitor.notEnabled"
                                         : "hostmsg.monitor.unavailable";
      }
      display_id = m->display_id;
      return "";
    }();
  }
  if (!early.empty()) return answer(early);
  std::optional<Error> bind_error;
  bool bind_called = false;
  const bool bound = env_.rebind_input([&](input::Controller& c) -> Result<void> {
    bind_called = true;
    auto ok = display_id == 0
                  ? Result<void>(Fail(Error::New(Sprintf("monitor %d has no display id", id))))
                  : c.SetActiveMonitor(display_id);
    if (!ok) bind_error = ok.error();
    return ok;
  });
  std::string code, detail;
  {
    std::lock_guard lock(mu_);
    if (!bound) {
      clear_if_ours();
      if (bind_error) {
        code = "hostmsg.monitor.focusFailed";
        detail = bind_error->Text();
      } else {
        code = bind_called ? "hostmsg.monitor.targetUnavailable"
                           : "hostmsg.monitor.inputReleaseFailed";
      }
    } else if (closed_ || focus_pending_id_ != id || focus_request_id_ != request_id) {
      clear_if_ours();
      code = "hostmsg.monitor.focusSuperseded";
    } else if (FindMonitor(monitor_list_, id) == nullptr || !Eligible(id)) {
      input_binding_blocked_ = true;
      clear_if_ours();
      code = "hostmsg.monitor.targetInvalidated";
    } else {
      focused_id_ = input_id_ = id;
      focus_token_ = !request_id.empty()
                         ? request_id
                         : Sprintf("focus-%d-%d", id,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       clock_.Now().time_since_epoch())
                                       .count());
      focus_pending_ = false;
      focus_pending_id_ = 0;
      focus_request_id_.clear();
      input_binding_blocked_ = false;
      PublishFocus();
    }
  }
  answer(code, detail);
}

}  // namespace qv::webrtc
