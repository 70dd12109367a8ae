// The admission gate of one media peer's input: which of the operator's
// events reach the controller, the record of the keys and buttons held
// through it, and their release whenever input moves elsewhere, so that
// nothing stays stuck on the desktop.
//
// Owned by the peer. The peer's control dispatch hands it the decoded
// messages of "control_fast" and "control_reliable"; the peer's own state
// (focus, desktop, closed, join guard) is read through a PeerView callback
// that takes the peer's lock. Lock order: the gate's input lock before the
// peer's lock; the view is only ever read with the input lock held or with
// no gate lock at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "services/input/controller.h"
#include "services/input/gate_counters.h"
#include "services/input/input_messages.h"

namespace qv::input {

// The peer's state that admission reads, copied under the peer's lock.
struct PeerView {
  bool closed = false;
  // Control not granted, or a capture-source change in progress.
  bool control_disabled = false;
  bool join_guard = false;
  bool focus_pending = false;
  bool focus_protocol_active = false;
  std::int64_t focused_monitor = 0;
  std::string focus_token;  // the current binding token, empty when none
  std::uint64_t generation = 0;
  std::string desktop_incarnation;  // canonical decimal; empty: none
  bool desktop_ready = false;
  // The desktop session is locked: keys travel by code alone and are not
  // logged.
  bool desktop_locked = false;
};

struct HeldKey {
  std::string key;
  std::string code;
  int modifiers = 0;
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

// Whether a message's "desktop_incarnation" names the current ready
// desktop: canonical decimal (no leading zero, not 0, within 64 bits).
bool DesktopInputAllowed(const std::optional<std::string>& incarnation, const PeerView& view);

class InputGate {
 public:
  using ViewFn = std::function<PeerView()>;
  // Told each counted controller result, after the input lock is released
  // (the peer reports lost permissions to the viewer from here).
  using ResultFn = std::function<void(std::string_view event, const Result<void>& result)>;

  InputGate(Clock& clock, ViewFn view, ResultFn on_result = {});

  // The controller (owned by the peer), or null. Waits for the event in
  // progress.
  void SetController(Controller* controller);
  // Sets the closed flag that the gate's first checks read.
  void MarkClosed() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  void SetTextActive(bool active) { text_active_.store(active); }
  bool text_active() const { return text_active_.load(); }

  // A "control_fast" message, whole.
  void HandleFast(std::string_view payload);
  // "key_down", "key_up", "mouse_down" and "mouse_up"; false for other
  // types (nothing done).
  bool HandleReliable(const ReliableMessage& msg);
  // The reliable road's admission for other events ("mouse_move_relative",
  // "clip_paste", ...): runs `action` with the controller and the input
  // lock held when admitted; returns whether it ran.
  bool WithReliableInputEvent(std::string_view event, const ReliableMessage& msg,
                              const std::function<void(Controller&)>& action);

  // The refusal reason of the reliable admission without counting it
  // ("" when admitted), for a text job's start; fills `view` with the state
  // it decided on. Caller holds LockInput().
  std::string AdmissionReasonLocked(const ReliableMessage& msg, PeerView& view);
  Controller* ControllerLocked() const { return controller_; }
  PeerView View() const { return view_(); }

  std::unique_lock<std::mutex> LockInput() { return std::unique_lock(input_mu_); }

  // Releases every held key and button through the controller, two passes
  // at most; true when nothing is held any more. Caller holds LockInput().
  bool ReleaseHeldInputLocked();
  bool ReleaseHeldInput();
  // After the connection came back: blocks input while releasing, and
  // keeps it blocked when the release fails until a later one succeeds.
  // The caller cancels a running text job first.
  bool ReleaseHeldInputForRecovery();
  // A new ready desktop holds nothing: the records go without releases
  // and the binding block is cleared.
  void DropHeldForNewDesktop();
  void DropHeldForNewDesktopLocked();
  // Set by the monitor binding code while input is re-bound.
  void SetBindingBlocked(bool blocked) { binding_blocked_.store(blocked); }
  // The binding or the recovery block is set.
  bool InputBlocked() const { return binding_blocked_.load() || recovery_blocked_.load(); }

  // Counts a refusal decided outside the gate (the dispatch's own).
  void Reject(std::string_view reason, std::string_view event);
  // Counts a controller result; "input: key event ignored" is no result.
  void RecordControllerResult(std::string_view event, const Result<void>& result);

  InputGateDiagnostics Diagnostics() const { return counters_.Snapshot(); }
  std::map<std::string, HeldKey> HeldKeys();
  std::set<int> HeldButtons();

 private:
  struct Refusal {
    std::string reason;
    GateContext ctx;
  };
  std::optional<Refusal> FastAdmissionLocked(std::string_view event, const FastMessage& msg,
                                             const PeerView& view);
  std::optional<Refusal> ReliableAdmissionLocked(std::string_view event, const ReliableMessage& msg,
                                                 PeerView& view);
  Result<void> PositionalMoveLocked(std::string_view event, std::int64_t x, std::int64_t y);
  void NoteSequenceLocked(std::int64_t monitor, std::optional<std::int64_t> s);
  bool StaleSequenceLocked(std::int64_t monitor, std::optional<std::int64_t> s) const;
  void Deliver();  // hands queued results to on_result_, outside the lock

  Clock& clock_;
  ViewFn view_;
  ResultFn on_result_;
  InputGateCounters counters_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> text_active_{false};
  std::atomic<bool> binding_blocked_{false};
  std::atomic<bool> recovery_blocked_{false};

  std::mutex input_mu_;
  Controller* controller_ = nullptr;                 // under input_mu_
  std::map<std::string, HeldKey> pressed_keys_;      // under input_mu_, by code
  std::set<int> pressed_buttons_;                    // under input_mu_
  std::map<std::int64_t, std::uint32_t> move_seqs_;  // under input_mu_, by monitor

  std::mutex results_mu_;
  std::vector<std::pair<std::string, Result<void>>> pending_results_;  // under results_mu_
};

}  // namespace qv::input
