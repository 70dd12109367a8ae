#include "webrtc/control_dispatch.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc {
namespace {

// The largest control message the dispatch decodes.
constexpr std::size_t kMaxControlMessage = 262144;

const json::Value* Field(const json::Value& msg, std::string_view key) {
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

// A number truncated toward zero; absent or not a number: nullopt.
std::optional<double> Number(const json::Value& msg, std::string_view key) {
  const auto* v = Field(msg, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

double NumberOr0(const json::Value& msg, std::string_view key) {
  return Number(msg, key).value_or(0);
}

std::int64_t Trunc(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

int TruncInt(double d) {
  const auto v = Trunc(d);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

std::optional<std::string> String(const json::Value& msg, std::string_view key) {
  const auto* v = Field(msg, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A move sequence number: an integral JSON number in 0..2^32-1.
std::optional<std::uint32_t> MoveSeq(const json::Value& msg) {
  const auto* v = Field(msg, "s");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return std::nullopt;  // negative
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d <= 4294967295.0 && std::trunc(d) == d) return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsJoinGuarded(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"key_up",
                                                "key_down",
                                                "mouse_up",
                                                "mouse_down",
                                                "send_sas",
                                                "text_input",
                                                "monitor_focus",
                                                "lock_workstation",
                                                "text_input_cancel",
                                                "mouse_move_relative"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

bool ClosedReliableInputType(std::string_view type) {
  return type == "key_up" || type == "key_down" || type == "mouse_up" || type == "mouse_down" ||
         type == "mouse_move_relative";
}

// Types whose handlers belong to other parts of the session.
bool IsServiceType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "text_input",       "text_input_cancel", "mouse_move_relative",
      "monitor_focus",    "get_monitors",      "select_monitor",
      "enable_monitor",   "disable_monitor",   "select_capture_source",
      "cursor_subscribe", "audio_control",     "quality_request",
      "get_diagnostics"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string KeyLogLine(std::string_view type, std::string_view key, int modifiers) {
  if (key == "Shift" || key == "Control" || key == "Alt" || key == "Meta" || key == "CapsLock") {
    return Sprintf("%s count=1 class=modifier mod=%d", type, modifiers);
  }
  // Printable keys are one character (any UTF-8 length); only their class is logged.
  const bool printable =
      !key.empty() &&
      (key.size() == 1 || (static_cast<unsigned char>(key[0]) >= 0xC0 && key.size() <= 4));
  if (printable || key.empty()) return Sprintf("%s count=1 class=printable", type);
  return Sprintf("%s count=1 class=named name=%s mod=%d", type, key, modifiers);
}

json::Value HostMessage(std::string_view code, const std::map<std::string, std::string>& params,
                        std::string_view detail) {
  json::Value m = json::Value::object();
  m["code"] = std::string(code);
  if (!params.empty()) {
    json::Value p = json::Value::object();
    for (const auto& [k, v] : params) p[k] = v;
    m["params"] = std::move(p);
  }
  json::PutIfNotEmpty(m, "detail", detail);
  return m;
}

}  // namespace

std::string_view NormalizeCaptureSource(std::string_view kind) {
  if (kind == "console" || kind == "session") return kind;
  return "service";
}

std::optional<std::uint64_t> CanonicalDesktopIncarnation(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  if (s[0] == '0') return std::nullopt;  // "0" and leading zeros
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ControlDispatch::ControlDispatch(DispatchConfig cfg)
    : cfg_(std::move(cfg)),
      services_(cfg_.services ? cfg_.services : std::make_shared<UnavailableServices>()) {}

void ControlDispatch::Close() {
  closed_.store(true);
  senders_closed_->store(true);
}

void ControlDispatch::SetFocusBinding(FocusBinding b) {
  std::lock_guard lock(mu_);
  focus_ = std::move(b);
}

std::uint64_t ControlDispatch::Rejections(std::string_view reason) const {
  std::lock_guard lock(mu_);
  auto it = rejections_.find(reason);
  return it == rejections_.end() ? 0 : it->second;
}

void ControlDispatch::Reject(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++rejections_[std::string(reason)];
}

std::shared_ptr<ControlChannel> ControlDispatch::OpenControlReliable() const {
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = control_reliable_;
  }
  if (!ch || ch->ReadyState() != ReadyState::kOpen) return nullptr;
  return ch;
}

void ControlDispatch::SendReliable(const json::Value& msg) {
  auto ch = OpenControlReliable();
  if (!ch) return;
  (void)ch->Send(json::Write(msg));
}

// ---- Join guard, actions, desktop state --------------------------------------------

bool ControlDispatch::JoinGuardActive() const { return cfg_.join_guard && cfg_.join_guard(); }

void ControlDispatch::OnJoinGuard(bool active) {
  if (active) {
    services_->CancelTextJob("join_guard");
    std::lock_guard lock(input_mu_);
    if (cfg_.input) {
      // Release what the host holds down on the operator's behalf.
      for (auto it = pressed_keys_.begin(); it != pressed_keys_.end();) {
        if (cfg_.input->KeyUp("", it->first, it->second)) {
          it = pressed_keys_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = pressed_buttons_.begin(); it != pressed_buttons_.end();) {
        if (cfg_.input->MouseUp(it->first)) {
          it = pressed_buttons_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  SendJoinGuard(active);
}

void ControlDispatch::SendJoinGuard(bool active) {
  log::Printf("[JOINGUARD] join_guard active=%t", active);
  json::Value m = json::Value::object();
  m["type"] = "join_guard";
  m["active"] = active;
  SendReliable(m);
}

void ControlDispatch::SendActionError(std::string_view action, std::string_view code,
                                      std::string_view detail) {
  if (action != "lock_workstation" && action != "send_sas") return;
  json::Value m = json::Value::object();
  m["type"] = "action_error";
  m["action"] = std::string(action);
  m["message"] = HostMessage(code, {}, detail);
  SendReliable(m);
}

void ControlDispatch::SendActionResult(std::string_view action, bool ok, std::string code,
                                       std::map<std::string, std::string> params,
                                       std::string detail) {
  if (action != "lock_workstation" && action != "send_sas") return;
  if (code.empty()) {
    code = "hostmsg.action.noResult";
    params.clear();
    detail.clear();
  }
  if (detail.size() > 512) detail.resize(512);
  json::Value m = json::Value::object();
  m["type"] = "action_result";
  m["action"] = std::string(action);
  m["ok"] = ok;
  m["message"] = HostMessage(code, params, detail);
  SendReliable(m);
}

void ControlDispatch::SendCurrentDesktopState() {
  if (cfg_.media_generation == 0) return;
  std::optional<ScreenFigures> s = cfg_.screen ? cfg_.screen() : std::nullopt;
  json::Value m = json::Value::object();
  {
    std::lock_guard lock(mu_);
    m["desktop_incarnation"] = desktop_incarnation_;
  }
  m["generation"] = cfg_.media_generation;
  m["height"] = s ? s->native_height : 0;
  m["monitor_id"] = s ? s->monitor_id : 0;
  {
    std::lock_guard lock(mu_);
    m["phase"] = desktop_phase_;
  }
  m["type"] = "desktop_state";
  m["width"] = s ? s->native_width : 0;
  SendReliable(m);
}

// ---- Input guards -------------------------------------------------------------------

bool ControlDispatch::DesktopInputAllowedLocked(const json::Value& msg) const {
  auto inc = String(msg, "desktop_incarnation");
  if (!inc || !CanonicalDesktopIncarnation(*inc)) return false;
  return *inc == desktop_incarnation_ && desktop_phase_ == "ready";
}

std::string ControlDispatch::ReliableInputDenialLocked(const json::Value& msg) const {
  if (focus_.pending || focus_.pending_id != 0) return "focus_pending";
  if (!DesktopInputAllowedLocked(msg)) return "focus_mismatch";
  if (!focus_.protocol_active) return "";
  auto monitor = Number(msg, "monitor_id");
  auto request = String(msg, "focus_request_id");
  if (!monitor || !request) return "missing_binding";
  if (TruncInt(*monitor) != focus_.focused_monitor) return "focus_mismatch";
  if (focus_.token.empty()) return "missing_binding";
  return *request == focus_.token ? "" : "focus_mismatch";
}

bool ControlDispatch::GateOuter() {
  if (closed_.load()) {
    Reject("closed");
    return false;
  }
  if (cfg_.disable_control) {
    Reject("control_disabled");
    return false;
  }
  return true;
}

std::shared_ptr<InputController> ControlDispatch::GateControllerLocked(std::string_view type,
                                                                       const json::Value& msg) {
  if (closed_.load()) {
    Reject("closed");
    return nullptr;
  }
  if ((type == "key_down" || type == "mouse_down") && services_->TextJobRunning()) {
    Reject("text_busy");
    return nullptr;
  }
  std::string denial;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) {
      denial = "closed";
    } else if (cfg_.disable_control) {
      denial = "control_disabled";
    } else if (!cfg_.input) {
      denial = "controller_nil";
    } else {
      denial = ReliableInputDenialLocked(msg);
    }
    if (!denial.empty()) ++rejections_[denial];
  }
  return denial.empty() ? cfg_.input : nullptr;
}

bool ControlDispatch::JoinGuardDrops(std::string_view type, const json::Value& msg) {
  if (!IsJoinGuarded(type) || !JoinGuardActive()) return false;
  if (type == "text_input") {
    auto job = String(msg, "job_id");
    if (job && ValidJobID(*job)) {
      json::Value m = json::Value::object();
      m["type"] = "text_input_status";
      m["job_id"] = *job;
      m["typed"] = 0;
      m["total"] = 0;
      m["state"] = "failed";
      m["reason"] = "join_guard";
      SendReliable(m);
    }
  } else if (type == "send_sas" || type == "lock_workstation") {
    SendActionError(type, "hostmsg.action.joinGuard", "");
  }
  return true;
}

// ---- Dispatch ------------------------------------------------------------------------

void ControlDispatch::HandleReliableMessage(std::string_view bytes) {
  if (closed_.load()) {
    // Only the input types are counted; the type is read without trusting the rest.
    auto v = json::Parse(bytes, kMaxControlMessage);
    if (v && v->is_object()) {
      if (auto t = String(*v, "type"); t && ClosedReliableInputType(*t)) Reject("closed");
    }
    return;
  }
  auto parsed = json::Parse(bytes, kMaxControlMessage);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  auto type_field = String(msg, "type");
  if (!type_field) return;
  const std::string type = *type_field;
  if (JoinGuardDrops(type, msg)) return;

  if (type == "key_down" || type == "key_up") {
    HandleKey(type, msg);
  } else if (type == "mouse_down" || type == "mouse_up") {
    HandleMouseButton(type, msg);
  } else if (type == "send_sas") {
    HandleSendSas(msg);
  } else if (type == "lock_workstation") {
    HandleLock(msg);
  } else if (type == "request_keyframe") {
    log::Print("[KEYFRAME] Received request_keyframe from client");
    services_->RequestKeyframe();
  } else if (type == "packet_stats") {
    HandlePacketStats(msg);
  } else if (type == "buffer_feedback") {
    HandleBufferFeedback(msg);
  } else if (type == "ice_restart_request") {
    const std::string reason = String(msg, "reason").value_or("");
    log::Printf("[ICE] Received restart request from client: %s", reason);
    services_->RestartIce("client request: " + reason);
  } else if (IsServiceType(type)) {
    if (type == "quality_request") {
      log::Printf("[QUALITY] quality_request start id=%s epoch=%s revision=%s",
                  String(msg, "request_id").value_or(""),
                  Field(msg, "connection_epoch")
                      ? json::Write(*Field(msg, "connection_epoch")).substr(0, 64)
                      : "",
                  Field(msg, "revision") ? json::Write(*Field(msg, "revision")).substr(0, 64) : "");
    }
    services_->Handle(type, msg, bytes);
  }
}

void ControlDispatch::LogKeyTrace(std::string_view type, std::string_view key, std::string_view,
                                  int modifiers) {
  log::Printf("[INPUT] %s", KeyLogLine(type, key, modifiers));
}

void ControlDispatch::HandleKey(std::string_view type, const json::Value& msg) {
  const std::string key = String(msg, "key").value_or("");
  const std::string code = String(msg, "code").value_or("");
  const int modifiers = TruncInt(NumberOr0(msg, "modifiers"));
  LogKeyTrace(type, key, code, modifiers);
  if (!GateOuter()) return;
  std::lock_guard lock(input_mu_);
  auto input = GateControllerLocked(type, msg);
  if (!input) return;
  if (type == "key_down") {
    pressed_keys_[code] = modifiers;
    (void)input->KeyDown(key, code, modifiers);
  } else if (input->KeyUp(key, code, modifiers)) {
    pressed_keys_.erase(code);
  }
}

void ControlDispatch::HandleMouseButton(std::string_view type, const json::Value& msg) {
  const int button = TruncInt(NumberOr0(msg, "button"));
  log::Printf("[INPUT] %s button=%d", type, button);
  if (!GateOuter()) return;
  std::lock_guard lock(input_mu_);
  auto input = GateControllerLocked(type, msg);
  if (!input) return;
  auto x = Number(msg, "x");
  auto y = Number(msg, "y");
  if (x && y && input->MoveTo(*x, *y)) {
    if (auto s = MoveSeq(msg)) {
      std::lock_guard inner(mu_);
      last_move_seq_[TruncInt(NumberOr0(msg, "monitor_id"))] = *s;
    }
  }
  if (type == "mouse_down") {
    pressed_buttons_[button] = true;
    (void)input->MouseDown(button);
  } else if (input->MouseUp(button)) {
    pressed_buttons_.erase(button);
  }
}

void ControlDispatch::HandleSendSas(const json::Value& msg) {
  if (!GateOuter()) return;
  {
    std::lock_guard lock(input_mu_);
    if (!GateControllerLocked("send_sas", msg)) return;
  }
  // No input controller of this platform offers secure attention.
  SendActionError("send_sas", "hostmsg.action.sasInstalledOnly", "");
}

void ControlDispatch::HandleLock(const json::Value& msg) {
  if (!GateOuter()) return;
  {
    std::lock_guard lock(input_mu_);
    if (!GateControllerLocked("lock_workstation", msg)) return;
  }
  // Locking the workstation exists only in the installed Windows build.
  SendActionError("lock_workstation", "hostmsg.action.lockInstalledOnly", "");
}

void ControlDispatch::HandlePacketStats(const json::Value& msg) {
  const auto received = Trunc(NumberOr0(msg, "packets_received"));
  if (received < 1) return;
  const auto sent = static_cast<std::int64_t>(services_->VideoPacketsSent());
  if (sent <= 0 || sent <= received) return;
  const double loss = static_cast<double>(sent - received) / static_cast<double>(sent) * 100.0;
  if (loss <= 5.0) return;
  log::Printf("[PACKET LOSS] Detected %.1f%% loss (sent=%d, received=%d, lost=%d)", loss, sent,
              received, sent - received);
  services_->ReportPacketLoss(loss);
}

void ControlDispatch::HandleBufferFeedback(const json::Value& msg) {
  const auto ms = Trunc(NumberOr0(msg, "buffer_ms"));
  if (ms < 0) return;
  const auto v = static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFFFFFF));
  const std::uint32_t prev = client_buffer_ms_.exchange(v);
  const std::int64_t diff = static_cast<std::int64_t>(v) - static_cast<std::int64_t>(prev);
  if (v > 100 && (diff > 50 || diff < -50)) log::Printf("[BUFFER] Client buffer: %d ms", v);
}

void ControlDispatch::HandleFastMessage(std::string_view bytes) {
  if (closed_.load()) {
    Reject("closed");
    return;
  }
  if (cfg_.disable_control) {
    Reject("control_disabled");
    return;
  }
  std::lock_guard lock(input_mu_);
  if (closed_.load()) {
    Reject("closed");
    return;
  }
  auto parsed = json::Parse(bytes, kMaxControlMessage);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  auto t = String(msg, "t");
  if (!t) return;
  bool allowed;
  {
    std::lock_guard inner(mu_);
    allowed = DesktopInputAllowedLocked(msg);
  }
  if (!allowed) {
    Reject("desktop_admission");
    return;
  }
  if (JoinGuardActive()) return;
  if (*t != "mm" && *t != "ms") return;
  std::shared_ptr<InputController> input;
  auto m = Number(msg, "m");
  auto f = String(msg, "f");
  {
    // The fast input gate.
    std::lock_guard inner(mu_);
    std::string denial;
    if (!cfg_.input) {
      denial = "controller_nil";
    } else if (focus_.pending || focus_.pending_id != 0) {
      denial = "focus_pending";
    } else if (focus_.protocol_active) {
      if (!m || !f || focus_.token.empty()) {
        denial = "missing_binding";
      } else if (TruncInt(*m) != focus_.focused_monitor || *f != focus_.token) {
        denial = "focus_mismatch";
      }
    } else if (m && TruncInt(*m) != focus_.focused_monitor) {
      denial = "focus_mismatch";
    }
    if (!denial.empty()) {
      ++rejections_[denial];
      return;
    }
    input = cfg_.input;
  }
  if (*t == "mm") {
    const auto seq = m ? MoveSeq(msg) : std::nullopt;
    const bool has_seq = seq.has_value();
    const std::uint32_t seq_value = seq.value_or(0);
    const int monitor = m ? TruncInt(*m) : 0;
    if (has_seq) {
      std::lock_guard inner(mu_);
      auto it = last_move_seq_.find(monitor);
      if (it != last_move_seq_.end() && seq_value <= it->second) return;
    }
    if (input->MoveTo(NumberOr0(msg, "x"), NumberOr0(msg, "y")) && has_seq) {
      std::lock_guard inner(mu_);
      last_move_seq_[monitor] = seq_value;
    }
    return;
  }
  const double dx = NumberOr0(msg, "dx");
  const double dy = NumberOr0(msg, "dy");
  log::Printf("[INPUT] scroll dx=%d dy=%d", Trunc(dx), Trunc(dy));
  auto x = Number(msg, "x");
  auto y = Number(msg, "y");
  if (x && y) (void)input->MoveTo(*x, *y);
  (void)input->Scroll(dx, dy);
}

}  // namespace qv::webrtc
