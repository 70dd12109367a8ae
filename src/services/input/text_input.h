// The operator's text typed for them ("text_input"), paced, with progress
// reports, cancellation and one job at a time; and pointer moves by a
// delta ("mouse_move_relative"). One per media peer, beside its InputGate.
//
// The peer's dispatch calls the Handle methods; the peer's transitions call
// Cancel with their reason ("disconnected", "join_guard",
// "desktop_changed", "closed"). Answers go out through the send function
// as "text_input_status" messages on "control_reliable".
//
// Locks: the gate's input lock is taken before the peer's (through the
// view); text_mu_ is never held while either is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/done_signal.h"
#include "services/input/input_gate.h"

namespace qv::input {

inline constexpr int kMaxTextUnits = 600;
inline constexpr double kTextUnitsPerSecond = 50;
inline constexpr std::chrono::milliseconds kTextSpacing{20};
inline constexpr std::chrono::milliseconds kTextSpacingSlow{100};
inline constexpr int kProgressUnits = 8;
inline constexpr std::chrono::milliseconds kProgressInterval{150};

struct TextInputStatus {
  std::string job_id;
  int typed = 0;
  int total = 0;
  std::string state;
  std::string reason;  // omitted when empty
};

// {"type":"text_input_status","job_id",...} as sent.
std::string MarshalTextInputStatus(const TextInputStatus& status);

// The reason word of a typing error.
std::string TextInputErrorReason(const Error& err);

// 1 to 64 characters of A-Z, a-z, 0-9, ".", "_", "-".
bool ValidJobId(std::string_view id);

class TextInput {
 public:
  using SendFn = std::function<void(const std::string& payload)>;

  TextInput(Clock& clock, InputGate& gate, SendFn send);
  // Cancels a running job with "closed" and waits for its task.
  ~TextInput();
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  void HandleTextInput(const ReliableMessage& msg);
  void HandleTextInputCancel(const ReliableMessage& msg);
  // Cancels whatever job is registered; the first reason given is kept.
  void Cancel(std::string_view reason);
  // Waits for the task of the last job to end (tests, and the peer's close).
  void Join();

  void HandleRelativeMove(const ReliableMessage& msg);
  // Whether "relative_mouse_v1" is offered to the viewer.
  bool RelativeMouseAdvertised();
  std::uint64_t relative_moves_applied() const { return relative_applied_.load(); }

 private:
  struct JobContext {
    std::string desktop_incarnation;
    std::int64_t focused_monitor = 0;
    std::string focus_token;
  };

  void Run(std::string job_id, std::u32string chars, int total, bool slow, JobContext ctx,
           std::shared_ptr<DoneSignal> cancel);
  std::chrono::nanoseconds Pace(int units);
  std::string TypeChunk(char32_t ch, const JobContext& ctx, Result<void>& err);
  void Finish(const std::string& job_id, std::string_view state, int typed, int total,
              std::string_view reason);
  void SendStatus(const std::string& job_id, std::string_view state, int typed, int total,
                  std::string_view reason);
  std::string CancelReason();

  Clock& clock_;
  InputGate& gate_;
  SendFn send_;

  std::mutex text_mu_;
  std::string job_id_;                          // under text_mu_
  std::shared_ptr<DoneSignal> cancel_;          // under text_mu_
  std::string cancel_reason_;                   // under text_mu_
  std::optional<Clock::MonoTime> started_;      // under text_mu_
  double tokens_ = 0;                           // under text_mu_
  std::optional<Clock::MonoTime> tokens_last_;  // under text_mu_

  std::mutex thread_mu_;
  std::thread task_;  // under thread_mu_

  std::atomic<std::uint64_t> relative_applied_{0};
  std::atomic<bool> relative_unsupported_noted_{false};
};

}  // namespace qv::input
