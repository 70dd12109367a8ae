#include "services/input/input_gate.h"

#include "core/log.h"
#include "services/input/key_tables.h"

namespace qv::input {
namespace {

bool IsPress(std::string_view event) {
  return event == "key_down" || event == "mouse_down" || event == "clip_paste";
}

std::optional<std::uint32_t> ValidSequence(std::optional<std::int64_t> s) {
  if (!s || *s < 0 || *s > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(*s);
}

}  // namespace

bool DesktopInputAllowed(const std::optional<std::string>& incarnation, const PeerView& view) {
  if (!incarnation || incarnation->empty() || incarnation->size() > 20) return false;
  const std::string& s = *incarnation;
  if (s[0] == '0') return false;  // leading zero, or 0 itself
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  if (s.size() == 20 && s > "18446744073709551615") return false;
  return s == view.desktop_incarnation && view.desktop_ready;
}

InputGate::InputGate(Clock& clock, ViewFn view, ResultFn on_result)
    : clock_(clock), view_(std::move(view)), on_result_(std::move(on_result)), counters_(clock) {}

void InputGate::SetController(Controller* controller) {
  std::lock_guard lock(input_mu_);
  controller_ = controller;
}

void InputGate::Reject(std::string_view reason, std::string_view event) {
  GateContext ctx;
  ctx.event = std::string(event);
  ctx.generation = view_().generation;
  counters_.Reject(reason, ctx);
}

void InputGate::RecordControllerResult(std::string_view event, const Result<void>& result) {
  if (!result && Is(result.error(), ErrKeyEventIgnored())) return;
  counters_.RecordControllerResult(event, result);
  if (!on_result_) return;
  std::lock_guard lock(results_mu_);
  pending_results_.emplace_back(std::string(event), result);
}

void InputGate::Deliver() {
  if (!on_result_) return;
  std::vector<std::pair<std::string, Result<void>>> results;
  {
    std::lock_guard lock(results_mu_);
    results.swap(pending_results_);
  }
  for (const auto& [event, result] : results) on_result_(event, result);
}

std::optional<InputGate::Refusal> InputGate::FastAdmissionLocked(std::string_view event,
                                                                 const FastMessage& msg,
                                                                 const PeerView& view) {
  auto plain = [&](const char* reason) {
    Refusal r{reason, {}};
    r.ctx.event = std::string(event);
    r.ctx.generation = view.generation;
    return r;
  };
  if (view.closed) return plain("closed");
  if (view.control_disabled) return plain("control_disabled");
  if (controller_ == nullptr) return plain("controller_nil");
  if (binding_blocked_.load() || recovery_blocked_.load()) return plain("binding_transition");
  auto full = [&](const char* reason) {
    Refusal r{reason, {}};
    r.ctx = {std::string(event),
             msg.m.value_or(0),
             msg.m.has_value(),
             view.focused_monitor,
             view.focus_protocol_active,
             view.generation,
             FocusBindingFingerprint(view.focus_token),
             msg.f.has_value()};
    return r;
  };
  if (view.focus_pending) return full("focus_pending");
  if (view.focus_protocol_active) {
    if (!msg.m || !msg.f) return full("missing_binding");
    if (*msg.m != view.focused_monitor) return full("focus_mismatch");
    if (view.focus_token.empty()) return full("missing_binding");
    if (*msg.f != view.focus_token) return full("focus_mismatch");
    return std::nullopt;
  }
  if (msg.m && *msg.m != view.focused_monitor) return full("focus_mismatch");
  return std::nullopt;
}

std::optional<InputGate::Refusal> InputGate::ReliableAdmissionLocked(std::string_view event,
                                                                     const ReliableMessage& msg,
                                                                     PeerView& view) {
  auto plain = [&](const char* reason) {
    Refusal r{reason, {}};
    r.ctx.event = std::string(event);
    r.ctx.generation = view.generation;
    return r;
  };
  if (closed_.load()) return plain("closed");
  if (text_active_.load() && IsPress(event)) return plain("text_busy");
  view = view_();
  if (view.closed) return plain("closed");
  if (view.control_disabled) return plain("control_disabled");
  if (controller_ == nullptr) return plain("controller_nil");
  if (binding_blocked_.load() || recovery_blocked_.load()) return plain("binding_transition");
  auto full = [&](const char* reason) {
    Refusal r{reason, {}};
    r.ctx = {std::string(event),
             msg.monitor_id.value_or(0),
             msg.monitor_id.has_value(),
             view.focused_monitor,
             view.focus_protocol_active,
             view.generation,
             FocusBindingFingerprint(view.focus_token),
             msg.focus_request_id.has_value()};
    return r;
  };
  if (view.focus_pending) return full("focus_pending");
  if (!DesktopInputAllowed(msg.desktop_incarnation, view)) return full("focus_mismatch");
  if (!view.focus_protocol_active) return std::nullopt;
  if (!msg.monitor_id || !msg.focus_request_id) return full("missing_binding");
  if (*msg.monitor_id == view.focused_monitor) {
    if (view.focus_token.empty()) return full("missing_binding");
    if (*msg.focus_request_id == view.focus_token) return std::nullopt;
  }
  return full("focus_mismatch");
}

std::string InputGate::AdmissionReasonLocked(const ReliableMessage& msg, PeerView& view) {
  auto refusal = ReliableAdmissionLocked(msg.type, msg, view);
  return refusal ? refusal->reason : "";
}

bool InputGate::WithReliableInputEvent(std::string_view event, const ReliableMessage& msg,
                                       const std::function<void(Controller&)>& action) {
  if (closed_.load()) {
    Reject("closed", event);
    return false;
  }
  if (view_().control_disabled) {
    Reject("control_disabled", event);
    return false;
  }
  std::optional<Refusal> refusal;
  {
    std::lock_guard lock(input_mu_);
    PeerView view;
    refusal = ReliableAdmissionLocked(event, msg, view);
    if (!refusal) action(*controller_);
  }
  if (refusal) counters_.Reject(refusal->reason, refusal->ctx);
  Deliver();
  return !refusal;
}

Result<void> InputGate::PositionalMoveLocked(std::string_view event, std::int64_t x,
                                             std::int64_t y) {
  auto r = controller_->MoveTo(ToInt(x), ToInt(y));
  counters_.RecordPositionalMoveResult(event, r);
  return r;
}

bool InputGate::StaleSequenceLocked(std::int64_t monitor, std::optional<std::int64_t> s) const {
  const auto seq = ValidSequence(s);
  if (!seq) return false;
  auto it = move_seqs_.find(monitor);
  if (it == move_seqs_.end()) return false;
  // Serial-number order: newer when the difference is positive as int32.
  return static_cast<std::int32_t>(*seq - it->second) <= 0;
}

void InputGate::NoteSequenceLocked(std::int64_t monitor, std::optional<std::int64_t> s) {
  if (auto seq = ValidSequence(s)) move_seqs_[monitor] = *seq;
}

void InputGate::HandleFast(std::string_view payload) {
  if (closed_.load()) {
    Reject("closed", "fast_message");
    return;
  }
  if (view_().control_disabled) {
    Reject("control_disabled", "fast_message");
    return;
  }
  std::optional<Refusal> refusal;
  {
    std::lock_guard lock(input_mu_);
    if (closed_.load()) {
      refusal = Refusal{"closed", {}};
      refusal->ctx.event = "fast_message";
    } else if (auto msg = ParseFastMessage(payload)) {
      const PeerView view = view_();
      if (!DesktopInputAllowed(msg->desktop_incarnation, view)) {
        refusal = Refusal{"desktop_admission", {}};
        refusal->ctx.event = "fast_message";
        refusal->ctx.generation = view.generation;
      } else if (view.join_guard) {
        // Dropped without a count.
      } else if (msg->t == "mm") {
        refusal = FastAdmissionLocked("fast_mouse_move", *msg, view);
        if (!refusal && !(msg->m && StaleSequenceLocked(*msg->m, msg->s))) {
          auto r = controller_->MoveTo(ToInt(msg->x.value_or(0)), ToInt(msg->y.value_or(0)));
          RecordControllerResult("fast_mouse_move", r);
          if (r && msg->m) NoteSequenceLocked(*msg->m, msg->s);
        }
      } else if (msg->t == "ms") {
        refusal = FastAdmissionLocked("fast_mouse_scroll", *msg, view);
        if (!refusal) {
          const int dx = ToInt(msg->dx.value_or(0));
          const int dy = ToInt(msg->dy.value_or(0));
          log::Printf("[INPUT] scroll dx=%d dy=%d", dx, dy);
          if (msg->x && msg->y) (void)PositionalMoveLocked("mouse_scroll", *msg->x, *msg->y);
          RecordControllerResult("fast_mouse_scroll", controller_->Scroll(dx, dy));
        }
      }
    }
  }
  if (refusal) counters_.Reject(refusal->reason, refusal->ctx);
  Deliver();
}

bool InputGate::HandleReliable(const ReliableMessage& in) {
  const std::string& type = in.type;
  if (type == "key_down" || type == "key_up") {
    const bool down = type == "key_down";
    ReliableMessage msg = in;
    const PeerView view = view_();
    if (view.desktop_locked) msg.key.clear();  // only the code travels
    if (!view.desktop_locked) {
      log::Printf("[INPUT] %s", FormatKeyLog(type, msg.key, msg.code, ToInt(msg.modifiers)));
    }
    WithReliableInputEvent(type, msg, [&](Controller& c) {
      const int mods = ToInt(msg.modifiers);
      if (down) {
        // Dead and composing keys post nothing, so there is nothing to
        // release later; recording them would keep the record from ever
        // clearing.
        if (!IsIgnoredKey(msg.key)) pressed_keys_[msg.code] = {msg.key, msg.code, mods};
        auto r = c.KeyDown(msg.key, msg.code, mods);
        // A key the controller has no key for pressed nothing either; kept,
        // its record could never be released and would block every later
        // release (text jobs, re-binds) for good.
        if (!r && Is(r.error(), ErrKeyUnsupported())) pressed_keys_.erase(msg.code);
        RecordControllerResult("key_down", r);
      } else {
        auto r = c.KeyUp(msg.key, msg.code, mods);
        RecordControllerResult("key_up", r);
        if (r) pressed_keys_.erase(msg.code);
      }
    });
    return true;
  }
  if (type == "mouse_down" || type == "mouse_up") {
    const bool down = type == "mouse_down";
    const int button = ToInt(in.button);
    log::Printf("[INPUT] %s button=%d", type, button);
    WithReliableInputEvent(type, in, [&](Controller& c) {
      if (in.x && in.y) {
        auto moved = PositionalMoveLocked(type, *in.x, *in.y);
        if (moved && down && in.monitor_id) NoteSequenceLocked(*in.monitor_id, in.s);
      }
      if (down) {
        pressed_buttons_.insert(button);
        RecordControllerResult("mouse_down", c.MouseDown(button));
      } else {
        auto r = c.MouseUp(button);
        RecordControllerResult("mouse_up", r);
        if (r) pressed_buttons_.erase(button);
      }
    });
    return true;
  }
  return false;
}

bool InputGate::ReleaseHeldInputLocked() {
  if (pressed_keys_.empty() && pressed_buttons_.empty()) return true;
  if (controller_ == nullptr) return false;
  for (int pass = 0; pass < 2; ++pass) {
    bool failed = false;
    for (auto it = pressed_keys_.begin(); it != pressed_keys_.end();) {
      auto r = controller_->KeyUp(it->second.key, it->second.code, it->second.modifiers);
      // A key the controller ignores or has no key for was never pressed:
      // it is released.
      if (r || Is(r.error(), ErrKeyEventIgnored()) || Is(r.error(), ErrKeyUnsupported())) {
        it = pressed_keys_.erase(it);
        continue;
      }
      failed = true;
      counters_.RecordReleaseFailure(r.error());
      ++it;
    }
    for (auto it = pressed_buttons_.begin(); it != pressed_buttons_.end();) {
      auto r = controller_->MouseUp(*it);
      if (r) {
        it = pressed_buttons_.erase(it);
        continue;
      }
      failed = true;
      counters_.RecordReleaseFailure(r.error());
      ++it;
    }
    if (!failed) {
      pressed_keys_.clear();
      pressed_buttons_.clear();
      return true;
    }
  }
  return pressed_keys_.empty() && pressed_buttons_.empty();
}

bool InputGate::ReleaseHeldInput() {
  std::lock_guard lock(input_mu_);
  return ReleaseHeldInputLocked();
}

bool InputGate::ReleaseHeldInputForRecovery() {
  std::lock_guard lock(input_mu_);
  recovery_blocked_.store(true);
  if (closed_.load() || view_().closed) {
    recovery_blocked_.store(false);
    return true;
  }
  if (!ReleaseHeldInputLocked()) return false;
  recovery_blocked_.store(false);
  return true;
}

void InputGate::DropHeldForNewDesktop() {
  std::lock_guard lock(input_mu_);
  DropHeldForNewDesktopLocked();
}

void InputGate::DropHeldForNewDesktopLocked() {
  pressed_keys_.clear();
  pressed_buttons_.clear();
  binding_blocked_.store(false);
}

std::map<std::string, HeldKey> InputGate::HeldKeys() {
  std::lock_guard lock(input_mu_);
  return pressed_keys_;
}

std::set<int> InputGate::HeldButtons() {
  std::lock_guard lock(input_mu_);
  return pressed_buttons_;
}

}  // namespace qv::input
