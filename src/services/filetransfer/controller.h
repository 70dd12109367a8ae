// What the file host tells the host's window: progress events as they happen
// and a status snapshot on demand. The window is built elsewhere; this is
// its seam, with a recording fake for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv::filetransfer {

// One progress event. State: "started", "offered", "progress", "complete",
// "failed". Fields an event does not name are empty or zero.
struct Event {
  std::string direction;  // "upload" or "download"
  std::string name;
  std::string state;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string destination;
  std::string error;  // a reason word
  bool operator==(const Event&) const = default;
};

// The window's snapshot of the transfer in progress.
struct Status {
  bool granted = false;
  bool active = false;
  std::string direction;
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string destination;
  std::string error;  // always empty
  bool operator==(const Status&) const = default;
};

// Receives the host's events, in order, never under the host's lock, so it
// may call back into the host (Status, Cancel). Called from whichever task
// delivered the work; one call at a time.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void OnFileEvent(const Event& event) = 0;
};

// Keeps every event, for tests. Thread-safe.
class RecordingController final : public Controller {
 public:
  void OnFileEvent(const Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace qv::filetransfer
