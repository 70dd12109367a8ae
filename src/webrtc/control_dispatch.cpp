#include "webrtc/control_dispatch.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "services/input/input_gate.h"
#include "services/input/input_messages.h"
#include "services/input/text_input.h"
#include "webrtc/diagnostics/trace.h"
#include "webrtc/quality_error.h"
#include "webrtc/quality_request_log.h"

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

std::optional<std::string> String(const json::Value& msg, std::string_view key) {
  const auto* v = Field(msg, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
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
      "monitor_focus",   "get_monitors",          "select_monitor",   "enable_monitor",
      "disable_monitor", "select_capture_source", "cursor_subscribe", "audio_control",
      "quality_request", "get_diagnostics"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at text[i] (a backslash), or -1.
int EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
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

std::string DropLoneSurrogateEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const int unit = EscapedUnit(text, i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const int next = EscapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (high || low) {
      i += 6;
      continue;
    }
    out.append(text.substr(i, 2));  // any other escape, "\\" included
    i += 2;
  }
  return out;
}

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
      services_(cfg_.services ? cfg_.services : std::make_shared<UnavailableServices>()),
      clock_(cfg_.clock ? *cfg_.clock : RealClock()) {
  gate_ = std::make_unique<input::InputGate>(
      clock_, [this] { return InputView(); },
      [this](std::string_view, const Result<void>& r) { OnInputResult(r); });
  gate_->SetController(cfg_.input.get());
  text_ = std::make_unique<input::TextInput>(
      clock_, *gate_, [this](const std::string& payload) { SendReliableBytes(payload); });
}

std::optional<std::string> InputErrorOperatorReason(const Error& err) {
  const std::string& text = err.Text();
  if (text.find("Accessibility permission is not granted") != std::string::npos ||
      text.find("Accessibility permission is required") != std::string::npos) {
    return "hostmsg.input.permissionRevoked";
  }
  return std::nullopt;
}

void ControlDispatch::OnInputResult(const Result<void>& result) {
  if (result) {
    if (!input_error_reported_.load()) return;  // the common case costs one load
    {
      std::lock_guard lock(input_report_mu_);
      if (input_error_code_.empty()) return;
      input_error_code_.clear();
      input_error_sent_.reset();
      input_error_reported_.store(false);
    }
    SendInputNotice("hostmsg.input.restored");
    return;
  }
  const auto code = InputErrorOperatorReason(result.error());
  if (!code) return;
  if (!OpenControlReliable()) return;
  const auto now = clock_.Monotonic();
  {
    std::lock_guard lock(input_report_mu_);
    if (input_error_code_ == *code && input_error_sent_ &&
        now - *input_error_sent_ < kInputErrorRepeat) {
      return;
    }
    input_error_code_ = *code;
    input_error_sent_ = now;
    input_error_reported_.store(true);
  }
  SendInputNotice(*code);
}

void ControlDispatch::SendInputNotice(std::string_view code) {
  if (auto ch = OpenControlReliable()) SendQualityError(*ch, code, {}, "");
}

ControlDispatch::~ControlDispatch() {
  // The text job's task sends through this object: it ends first.
  text_.reset();
}

void ControlDispatch::Close() {
  closed_.store(true);
  senders_closed_->store(true);
  gate_->MarkClosed();
  text_->Cancel("closed");
}

void ControlDispatch::CloseInput() {
  text_->Cancel("closed");
  text_->Join();
  {
    auto lock = gate_->LockInput();
    (void)gate_->ReleaseHeldInputLocked();
  }
  gate_->SetController(nullptr);
  if (cfg_.input) {
    if (auto ok = cfg_.input->Close(); !ok) log::Printf("[INPUT] controller close: %v", ok.error());
  }
}

void ControlDispatch::CancelTextJob(std::string_view reason) { text_->Cancel(reason); }

bool ControlDispatch::TextJobRunning() const { return gate_->text_active(); }

bool ControlDispatch::RecoverInput() {
  text_->Cancel("disconnected");
  return gate_->ReleaseHeldInputForRecovery();
}

bool ControlDispatch::RebindInput(const std::function<Result<void>(input::Controller&)>& bind) {
  auto lock = gate_->LockInput();
  gate_->SetBindingBlocked(true);
  // A failed release keeps the binding unchanged: the keys stay held where
  // they were pressed, and input stays refused until a bind succeeds.
  if (!gate_->ReleaseHeldInputLocked()) return false;
  input::Controller* c = gate_->ControllerLocked();
  if (c == nullptr) return false;
  if (auto ok = bind(*c); !ok) {
    log::Printf("[INPUT] input binding failed: %v", ok.error());
    return false;
  }
  gate_->SetBindingBlocked(false);
  return true;
}

void ControlDispatch::OnDesktopState(std::string incarnation, std::string phase, bool locked) {
  text_->Cancel("desktop_changed");
  if (phase == "ready") {
    auto input_lock = gate_->LockInput();
    std::lock_guard lock(mu_);
    if (closed_.load()) return;
    desktop_incarnation_ = std::move(incarnation);
    desktop_phase_ = std::move(phase);
    desktop_locked_ = locked;
    focus_ = FocusBinding{};
    focus_.protocol_active = true;
    gate_->DropHeldForNewDesktopLocked();
  } else {
    std::lock_guard lock(mu_);
    if (closed_.load()) return;
    desktop_incarnation_ = std::move(incarnation);
    desktop_phase_ = std::move(phase);
    desktop_locked_ = locked;
  }
  SendCurrentDesktopState();
}

void ControlDispatch::SetFocusBinding(FocusBinding b) {
  std::lock_guard lock(mu_);
  focus_ = std::move(b);
}

input::InputGateDiagnostics ControlDispatch::InputDiagnostics() const {
  return gate_->Diagnostics();
}

input::PeerView ControlDispatch::InputView() const {
  input::PeerView v;
  v.control_disabled = cfg_.disable_control;
  v.join_guard = JoinGuardActive();
  v.generation = cfg_.media_generation;
  std::lock_guard lock(mu_);
  v.closed = closed_.load();
  v.focus_pending = focus_.pending || focus_.pending_id != 0;
  v.focus_protocol_active = focus_.protocol_active;
  v.focused_monitor = focus_.focused_monitor;
  v.focus_token = focus_.token;
  v.desktop_incarnation = desktop_incarnation_;
  v.desktop_ready = desktop_phase_ == "ready";
  v.desktop_locked = desktop_locked_;
  return v;
}

std::shared_ptr<DataChannel> ControlDispatch::ReliableChannel() const {
  std::lock_guard lock(mu_);
  return control_reliable_;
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

void ControlDispatch::SendReliable(const json::Value& msg) { SendReliableBytes(json::Write(msg)); }

void ControlDispatch::SendReliableBytes(std::string_view bytes) {
  auto ch = OpenControlReliable();
  if (!ch) return;
  (void)ch->Send(bytes);
}

// ---- Join guard, actions, desktop state --------------------------------------------

bool ControlDispatch::JoinGuardActive() const { return cfg_.join_guard && cfg_.join_guard(); }

void ControlDispatch::OnJoinGuard(bool active) {
  if (active) {
    text_->Cancel("join_guard");
    (void)gate_->ReleaseHeldInput();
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

// ---- Input ---------------------------------------------------------------------------

bool ControlDispatch::JoinGuardDrops(std::string_view type, const json::Value& msg) {
  if (!IsJoinGuarded(type) || !JoinGuardActive()) return false;
  if (type == "text_input") {
    auto job = String(msg, "job_id");
    if (job && input::ValidJobId(*job)) {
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
      if (auto t = String(*v, "type"); t && ClosedReliableInputType(*t))
        gate_->Reject("closed", *t);
    }
    return;
  }
  auto parsed = json::Parse(bytes, kMaxControlMessage);
  if (!parsed && bytes.size() <= kMaxControlMessage) {
    // A browser's JSON.stringify writes a lone surrogate of a string as an
    // escape, which no JSON reader accepts: the viewer would wait forever
    // for the answer to its text job. Such halves are dropped, as the text
    // typing drops characters it cannot type.
    std::string mended = DropLoneSurrogateEscapes(bytes);
    if (mended.size() != bytes.size()) parsed = json::Parse(mended, kMaxControlMessage);
  }
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  auto type_field = String(msg, "type");
  if (!type_field) return;
  const std::string type = *type_field;
  if (JoinGuardDrops(type, msg)) return;

  if (type == "key_down" || type == "key_up" || type == "mouse_down" || type == "mouse_up" ||
      type == "text_input" || type == "text_input_cancel" || type == "mouse_move_relative") {
    HandleInput(type, msg);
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
  } else if (type == "audio_control" && cfg_.audio_control) {
    cfg_.audio_control(bytes);
  } else if (IsServiceType(type)) {
    if (type == "quality_request") {
      log::Printf("[QUALITY] quality_request start id=%s epoch=%s revision=%s",
                  BoundedQualityRequestField(msg, "request_id"),
                  BoundedQualityRequestField(msg, "connection_epoch"),
                  BoundedQualityRequestField(msg, "revision"));
    }
    if (type == "get_diagnostics" && cfg_.diagnostics) {
      cfg_.diagnostics(diagnostics::CanaryFromMessage(msg));
      return;
    }
    services_->Handle(type, msg, bytes);
  }
}

void ControlDispatch::HandleInput(std::string_view type, const json::Value& msg) {
  auto decoded = input::DecodeReliableMessage(msg);
  if (!decoded) return;
  if (type == "text_input") {
    text_->HandleTextInput(*decoded);
  } else if (type == "text_input_cancel") {
    text_->HandleTextInputCancel(*decoded);
  } else if (type == "mouse_move_relative") {
    text_->HandleRelativeMove(*decoded);
  } else {
    (void)gate_->HandleReliable(*decoded);
  }
}

void ControlDispatch::HandleSendSas(const json::Value& msg) {
  auto decoded = input::DecodeReliableMessage(msg);
  if (!decoded) return;
  bool offered = false;
  if (!gate_->WithReliableInputEvent("send_sas", *decoded, [&](input::Controller& c) {
        offered = c.AsSecureAttentionSender() != nullptr;
      })) {
    return;
  }
  // No input controller of this platform offers secure attention.
  if (!offered) SendActionError("send_sas", "hostmsg.action.sasInstalledOnly", "");
}

void ControlDispatch::HandleLock(const json::Value& msg) {
  auto decoded = input::DecodeReliableMessage(msg);
  if (!decoded) return;
  if (!gate_->WithReliableInputEvent("lock_workstation", *decoded, [](input::Controller&) {})) {
    return;
  }
  // Locking the workstation exists only in the installed Windows build.
  SendActionError("lock_workstation", "hostmsg.action.lockInstalledOnly", "");
}

void ControlDispatch::HandlePacketStats(const json::Value& msg) {
  const auto received = Trunc(NumberOr0(msg, "packets_received"));
  if (received < 1) return;
  const auto sent = static_cast<std::int64_t>(
      cfg_.video_packets_sent ? cfg_.video_packets_sent() : services_->VideoPacketsSent());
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

bool ControlDispatch::RelativeMouseAdvertised() { return text_->RelativeMouseAdvertised(); }

void ControlDispatch::HandleFastMessage(std::string_view bytes) {
  if (bytes.size() > kMaxControlMessage) return;
  gate_->HandleFast(bytes);
}

}  // namespace qv::webrtc
