// The clipboard service of one approved session: watches the desktop's
// clipboard for what the local user copies, keeps a short history of
// entries, lets the operator read any entry and put text on the clipboard,
// and stays shut (the gate) while the peer has not admitted the desktop or
// the screen is locked. Only plain text travels; other content becomes an
// entry without data.
//
// Owned by the session (shared with its peers' clipboard channels). The
// pasteboard backend polls every 250 ms on a thread of its own, woken at
// once when the pasteboard reports a change; gate openings and Start run
// their work on the watcher's own task executor; the lock re-poll runs on a
// thread while a re-poll is wanted. Listeners are called on the task that
// caused the change, never under the watcher's lock. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/loop.h"
#include "core/serial_executor.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::clipboard {

inline constexpr std::size_t kHistoryEntries = 20;
inline constexpr std::uint64_t kHistoryBytes = 67108864;
inline constexpr std::size_t kMaxText = 2097152;
inline constexpr std::size_t kNativeReadLimit = kMaxText + 8;
inline constexpr std::chrono::milliseconds kPollPeriod{250};
inline constexpr std::chrono::seconds kLockRepollPeriod{2};

// One history entry.
struct Entry {
  std::uint64_t seq = 0;
  std::string origin;  // "host" or "admin"
  std::string kind;    // "text", "other" or "unavailable"
  std::string text;
  std::int64_t text_len = 0;
  bool truncated = false;
  std::string sha256;  // 64 lowercase hex digits for kind "text"
  Clock::WallTime ts{};
};

// The SHA-256 of `text` as 64 lowercase hexadecimal digits.
std::string TextHash(std::string_view text);
// Code points of `text`, each byte of an invalid sequence counted as one.
std::int64_t RuneCount(std::string_view text);

using Listener = std::function<void(const Entry&)>;
using LockListener = std::function<void(bool locked)>;
// (locked, ok): ok false when the probe could not tell.
using LockProbe = std::function<std::pair<bool, bool>()>;

// What the watcher drives on the platform; Start/Stop/ReadNow/Write of the
// pasteboard backend, or a test's own.
struct WatcherOptions {
  std::string session_id;
  Listener listener;
  // Replace the backend's write and start when set.
  std::function<Result<std::uint64_t>(std::string_view text)> set_text;
  std::function<Result<void>()> start;
  bool broker_lock_witness = false;
  LockProbe lock_probe;
  bool require_unlock = false;
};

// The desktop's clipboard and lock state; both outlive the watcher. A null
// pasteboard means no backend: Start fails with "unsupported".
struct PlatformDeps {
  platform::Pasteboard* pasteboard = nullptr;
  platform::LockSource* lock_source = nullptr;
  std::chrono::nanoseconds poll_period = kPollPeriod;
};

class PasteboardBackend;

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  static std::shared_ptr<Watcher> New(Clock& clock, WatcherOptions options, PlatformDeps deps);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  Result<void> Start();
  Result<void> Close();
  const std::string& SessionID() const { return session_id_; }

  void SetListener(Listener listener);
  // Returns the cancel function.
  std::function<void()> Subscribe(Listener listener);
  std::function<void()> SubscribeLocked(LockListener listener);

  void SetDesktopAllowed(bool allowed);
  void RecordLockWitnessRegistration(bool registered);
  void SetBrokerLockWitness(bool witness);
  bool BrokerLockWitness() const;
  void NoteUnlocked();

  bool Allowed() const;
  bool Locked() const { return !Allowed(); }

  void Refresh();
  void Record(Entry entry);
  std::optional<Entry> Current() const;
  std::optional<Entry> Get(std::uint64_t seq) const;
  std::size_t Len() const;
  void Forget(std::uint64_t seq);
  void ForgetAll();
  void MarkOwnWrite(std::uint64_t change_count);
  // The pasteboard change count of the write.
  Result<std::uint64_t> Set(std::string_view text);

  // Lock readings from the backend.
  void SetSessionLocked(bool locked);
  std::uint64_t OwnSeq() const;
  Clock& clock() { return clock_; }

 private:
  Watcher(Clock& clock, WatcherOptions options);
  // On the poll thread, the task executor or the re-poll thread.
  bool OnOwnThread() const;
  bool AllowedLocked() const;
  bool RepollWantedLocked() const;
  // The gate change steps around `change` (run under mu_).
  void ChangeGate(const std::function<void()>& change);
  void ApplyLockReading(bool locked, bool from_probe, std::optional<std::uint64_t> expected_seq);
  void SeedLockState();
  void StartLockRepoll();
  void RepollLoop(std::stop_token st);

  Clock& clock_;
  const std::string session_id_;
  std::unique_ptr<PasteboardBackend> backend_;
  SerialExecutor tasks_{"qv-clip-tasks"};

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // newest first
  std::uint64_t total_ = 0;
  Listener listener_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t listener_id_ = 0;
  std::map<std::uint64_t, LockListener> lock_listeners_;
  std::uint64_t lock_listener_id_ = 0;
  std::uint64_t next_seq_ = 0;
  std::uint64_t own_seq_ = 0;
  bool broker_lock_witness_ = false;
  bool lock_witness_known_ = false;
  bool lock_witness_registered_ = false;
  bool lock_witness_fail_closed_ = false;
  bool desktop_allowed_ = false;
  bool session_locked_ = false;
  bool closed_ = false;
  bool started_ = false;
  std::function<Result<void>()> start_;
  std::function<Result<void>()> stop_;
  std::function<Result<std::uint64_t>(std::string_view)> set_text_;
  std::function<Result<Entry>()> read_now_;
  bool lock_state_known_ = false;
  bool require_unlock_ = false;
  bool unlock_seen_ = false;
  LockProbe lock_probe_;
  bool seeded_locked_ = false;
  bool polling_ = false;
  std::uint64_t lock_seq_ = 0;
  Loop repoll_;  // guarded by mu_ (moved out to close)
  std::atomic<std::thread::id> repoll_thread_{};
  std::condition_variable_any repoll_cv_;
};

}  // namespace qv::clipboard
