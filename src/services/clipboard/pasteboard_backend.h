// The watcher's backend on a platform pasteboard: polls the change count
// every poll period (woken at once by the pasteboard's change listener),
// reads text only when the count moved and the change is not our own
// write, and reads the desktop lock state at every step so that an unlock
// reopens the gate without outside help.
//
// Owned by its watcher; one poll thread. backend_mu_ serialises one poll
// step, one ReadNow and one Write against each other; the watcher's lock is
// taken inside it only briefly, and entries are recorded after it is
// released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/loop.h"
#include "services/clipboard/watcher.h"

namespace qv::clipboard {

class PasteboardBackend {
 public:
  PasteboardBackend(Watcher& watcher, PlatformDeps deps);
  ~PasteboardBackend();  // stops the poll loop and waits for it

  Result<void> Start();
  // Raises the stop signal; the loop ends at its next wake-up.
  Result<void> Stop();
  Result<Entry> ReadNow();
  Result<std::uint64_t> Write(std::string_view text);
  bool OnPollThread() const { return poll_thread_.load() == std::this_thread::get_id(); }

 private:
  void PollLoop(std::stop_token st);
  void PollStep();
  Result<Entry> ReadEntry();
  std::optional<bool> LockedSeam();
  bool Active();
  void NoteCount(std::uint64_t count);

  Watcher& w_;
  const PlatformDeps deps_;

  std::mutex backend_mu_;
  std::mutex mu_;  // the fields below, for access only
  std::uint64_t last_change_ = 0;
  bool have_last_ = false;
  std::uint64_t own_change_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool no_lock_source_logged_ = false;
  std::uint64_t change_listener_ = 0;  // the pasteboard's id for ours; 0: none

  // Shared with the pasteboard's change listener, which may still run on
  // the pasteboard's thread while we go.
  struct WakeState {
    std::mutex mu;
    std::condition_variable_any cv;
    bool wake = false;      // guarded by mu
    bool stopping = false;  // guarded by mu
  };
  const std::shared_ptr<WakeState> wake_ = std::make_shared<WakeState>();
  std::atomic<std::thread::id> poll_thread_{};
  Loop loop_;
};

}  // namespace qv::clipboard
