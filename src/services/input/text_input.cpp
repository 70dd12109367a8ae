#include "services/input/text_input.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "services/input/key_tables.h"

namespace qv::input {

std::string MarshalTextInputStatus(const TextInputStatus& s) {
  json::Value j;
  j["type"] = "text_input_status";
  j["job_id"] = s.job_id;
  j["typed"] = s.typed;
  j["total"] = s.total;
  j["state"] = s.state;
  json::PutIfNotEmpty(j, "reason", s.reason);
  return json::Write(j);
}

std::string TextInputErrorReason(const Error& err) {
  if (Is(err, ErrTextLocked())) return "locked";
  if (Is(err, ErrTextScreenSaver())) return "screensaver";
  if (Is(err, ErrTextSecureDesktop())) return "secure_desktop";
  if (Is(err, ErrTextUnsupported())) return "unsupported";
  return "input_error";
}

bool ValidJobId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

TextInput::TextInput(Clock& clock, InputGate& gate, SendFn send)
    : clock_(clock), gate_(gate), send_(std::move(send)) {}

TextInput::~TextInput() {
  Cancel("closed");
  Join();
}

void TextInput::Join() {
  std::thread task;
  {
    std::lock_guard lock(thread_mu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void TextInput::SendStatus(const std::string& job_id, std::string_view state, int typed, int total,
                           std::string_view reason) {
  if (job_id.empty() || !send_) return;
  send_(MarshalTextInputStatus({job_id, typed, total, std::string(state), std::string(reason)}));
}

void TextInput::Finish(const std::string& job_id, std::string_view state, int typed, int total,
                       std::string_view reason) {
  std::optional<Clock::MonoTime> started;
  {
    std::lock_guard lock(text_mu_);
    if (job_id_ == job_id) {
      started = started_;
      job_id_.clear();
      cancel_.reset();
      cancel_reason_.clear();
      started_.reset();
      gate_.SetTextActive(false);
    }
  }
  const auto dur =
      started ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - *started)
                    .count()
              : 0;
  log::Printf("[INPUT] text job state=%s typed=%d total=%d reason=%s dur_ms=%d", state, typed,
              total, reason, dur);
  SendStatus(job_id, state, typed, total, reason);
}

void TextInput::HandleTextInput(const ReliableMessage& msg) {
  if (!msg.job_id || !ValidJobId(*msg.job_id)) return;  // no answer at all
  const std::string& job_id = *msg.job_id;
  if (gate_.View().desktop_locked) {
    SendStatus(job_id, "failed", 0, 0, "locked");
    return;
  }
  // Every 4 bytes hold at least one UTF-16 unit, so a longer text is
  // refused before any work on it (10 MB of text costs nothing).
  if (msg.text.size() > 4 * static_cast<std::size_t>(kMaxTextUnits)) {
    SendStatus(job_id, "failed", 0, 0, "too_long");
    return;
  }
  const std::u32string received = DecodeUtf8(msg.text);
  if (Utf16Units(received) > kMaxTextUnits) {
    SendStatus(job_id, "failed", 0, 0, "too_long");
    return;
  }
  const std::u32string chars = NormalizeText(received);
  const int total = Utf16Units(chars);
  if (total == 0) {
    SendStatus(job_id, "done", 0, 0, "");
    return;
  }
  std::shared_ptr<DoneSignal> cancel;
  {
    std::lock_guard lock(text_mu_);
    if (!job_id_.empty()) {
      cancel = nullptr;
    } else {
      job_id_ = job_id;
      cancel_ = std::make_shared<DoneSignal>();
      cancel_reason_.clear();
      started_ = clock_.Monotonic();
      gate_.SetTextActive(true);
      cancel = cancel_;
    }
  }
  if (!cancel) {
    SendStatus(job_id, "failed", 0, total, "busy");
    return;
  }
  if (gate_.closed()) {
    Finish(job_id, "cancelled", 0, total, "closed");
    return;
  }
  JobContext ctx;
  {
    auto input = gate_.LockInput();
    PeerView view;
    std::string reason = gate_.AdmissionReasonLocked(msg, view);
    if (reason == "focus_pending") reason = "focus_changed";
    ctx = {view.desktop_incarnation, view.focused_monitor, view.focus_token};
    Controller* controller = gate_.ControllerLocked();
    if (reason.empty() && controller->AsTextTyper() == nullptr) reason = "unsupported";
    if (reason.empty() && !gate_.ReleaseHeldInputLocked()) reason = "held_input";
    if (reason.empty()) {
      if (auto* releaser = controller->AsModifierReleaser()) {
        if (!releaser->ReleaseModifiers()) reason = "input_error";
      }
    }
    if (!reason.empty()) {
      input.unlock();
      Finish(job_id, "failed", 0, total, reason);
      return;
    }
  }
  log::Printf("[INPUT] text job state=running typed=0 total=%d reason= dur_ms=0", total);
  SendStatus(job_id, "running", 0, total, "");
  // The previous job's task has finished its job (its registration is
  // gone); join it before starting the next.
  Join();
  std::lock_guard lock(thread_mu_);
  task_ = std::thread([this, job_id, chars, total, slow = msg.rate == "slow", ctx, cancel] {
    Run(job_id, chars, total, slow, ctx, cancel);
  });
}

void TextInput::HandleTextInputCancel(const ReliableMessage& msg) {
  if (!msg.job_id || msg.job_id->empty()) return;
  std::lock_guard lock(text_mu_);
  if (*msg.job_id != job_id_ || !cancel_) return;
  if (cancel_reason_.empty()) cancel_reason_ = "stopped";
  cancel_->Close();
}

void TextInput::Cancel(std::string_view reason) {
  std::lock_guard lock(text_mu_);
  if (!cancel_) return;
  if (cancel_reason_.empty()) cancel_reason_ = std::string(reason);
  cancel_->Close();
}

std::string TextInput::CancelReason() {
  std::lock_guard lock(text_mu_);
  return cancel_reason_.empty() ? "stopped" : cancel_reason_;
}

std::chrono::nanoseconds TextInput::Pace(int units) {
  std::lock_guard lock(text_mu_);
  const auto now = clock_.Monotonic();
  const double want = units < 1 ? 1 : units;
  if (!tokens_last_) {
    tokens_ = want;
  } else {
    const double elapsed = std::chrono::duration<double>(now - *tokens_last_).count();
    tokens_ = std::min(1.0, tokens_ + elapsed * kTextUnitsPerSecond);
  }
  tokens_ -= want;
  tokens_last_ = now;
  if (tokens_ >= 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-tokens_ / kTextUnitsPerSecond));
}

std::string TextInput::TypeChunk(char32_t ch, const JobContext& ctx, Result<void>& err) {
  auto input = gate_.LockInput();
  if (gate_.closed()) return "closed";
  const PeerView view = gate_.View();
  if (view.closed) return "closed";
  if (view.focus_pending) return "focus_changed";
  if (view.control_disabled) return "control_disabled";
  Controller* controller = gate_.ControllerLocked();
  if (controller == nullptr) return "controller_nil";
  if (gate_.InputBlocked()) return "binding_transition";
  if (view.desktop_incarnation != ctx.desktop_incarnation || !view.desktop_ready) {
    return "desktop_changed";
  }
  if (view.focused_monitor != ctx.focused_monitor || view.focus_token != ctx.focus_token) {
    return "focus_changed";
  }
  auto* typer = controller->AsTextTyper();
  if (typer == nullptr) return "unsupported";
  err = typer->TypeText(EncodeUtf8(std::u32string(1, ch)));
  return "";
}

void TextInput::Run(std::string job_id, std::u32string chars, int total, bool slow, JobContext ctx,
                    std::shared_ptr<DoneSignal> cancel) {
  const auto base = slow ? kTextSpacingSlow : kTextSpacing;
  std::optional<Clock::MonoTime> last_end;
  auto report_at = clock_.Monotonic();
  int report_typed = 0;
  int typed = 0;
  for (char32_t ch : chars) {
    const int units = Utf16Units(ch);
    std::chrono::nanoseconds spacing =
        last_end ? std::chrono::nanoseconds(*last_end + base - clock_.Monotonic())
                 : std::chrono::nanoseconds(slow ? base : std::chrono::milliseconds(0));
    const auto wait = std::max(spacing, Pace(units));
    if (wait > std::chrono::nanoseconds(0)) cancel->WaitFor(clock_, wait);
    if (cancel->IsClosed()) {
      Finish(job_id, "cancelled", typed, total, CancelReason());
      return;
    }
    if (gate_.closed()) {
      Finish(job_id, "cancelled", typed, total, "closed");
      return;
    }
    Result<void> err;
    const std::string refusal = TypeChunk(ch, ctx, err);
    last_end = clock_.Monotonic();
    if (!refusal.empty()) {
      Finish(job_id, "cancelled", typed, total, refusal);
      return;
    }
    if (!err) {
      Finish(job_id, "failed", typed, total, TextInputErrorReason(err.error()));
      return;
    }
    typed += units;
    const auto now = clock_.Monotonic();
    if (typed < total &&
        (typed - report_typed >= kProgressUnits || now - report_at >= kProgressInterval)) {
      SendStatus(job_id, "running", typed, total, "");
      report_at = now;
      report_typed = typed;
    }
  }
  Finish(job_id, "done", typed, total, "");
}

void TextInput::HandleRelativeMove(const ReliableMessage& msg) {
  const int dx = msg.rel_dx;
  const int dy = msg.rel_dy;
  gate_.WithReliableInputEvent("mouse_move_relative", msg, [&](Controller& c) {
    if (dx == 0 && dy == 0) return;
    auto* mover = c.AsRelativeMover();
    Result<void> r = mover ? mover->MoveRelative(dx, dy) : Fail(ErrRelativeMoveUnsupported());
    if (!r && Is(r.error(), ErrRelativeMoveUnsupported())) {
      if (!relative_unsupported_noted_.exchange(true)) {
        log::Print("[INPUT] relative move dropped: the current input path has no relative move");
      }
      return;
    }
    gate_.RecordControllerResult("mouse_move_relative", r);
    if (!r) return;
    const std::uint64_t n = relative_applied_.fetch_add(1) + 1;
    if (n == 1 || n % 1000 == 0) {
      log::Printf("[INPUT] relative move applied n=%d dx=%d dy=%d", n, dx, dy);
    }
  });
}

bool TextInput::RelativeMouseAdvertised() {
  if (!RelativeMoveSupported()) return false;
  auto input = gate_.LockInput();
  Controller* c = gate_.ControllerLocked();
  return c != nullptr && c->AsRelativeMover() != nullptr;
}

}  // namespace qv::input
