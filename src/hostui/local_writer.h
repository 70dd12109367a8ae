// The one serialised writer of the local account state file. Every change
// the controller makes to the file is queued here and written in the order
// queued, one locked read-modify-write (enroll::StateFile::Update) at a
// time, so a change never waits for the disk while the caller holds a lock,
// and two changes never race each other.
//
// Threads: Add and Wait from any thread; the writes run on one worker thread
// of the writer's own, started with the first job and joined (after the
// queue drained) by the destructor.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "identity/enroll/state_file.h"

namespace qv::hostui {

class LocalWriter {
 public:
  // Receives the write's outcome on the worker thread.
  using Done = std::function<void(const Result<void>&)>;

  LocalWriter() = default;
  ~LocalWriter();
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;

  // Queues `change` for `file`; never waits for the disk. A failed write is
  // logged "<what> not saved: <error>" when `what` is not empty.
  void Add(std::shared_ptr<enroll::StateFile> file, enroll::StateChange change, std::string what,
           Done done = {});
  // Queues `change` and waits for its write: for the changes whose loss
  // would matter to the caller (the removal queue).
  Result<void> Write(std::shared_ptr<enroll::StateFile> file, enroll::StateChange change);
  // Returns once every job queued before it was written or failed.
  void Wait();

 private:
  struct Job {
    std::shared_ptr<enroll::StateFile> file;
    enroll::StateChange change;
    std::string what;
    Done done;
  };
  void Drain();

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Job> queue_;  // guarded by mu_
  bool running_ = false;   // guarded by mu_: a job is queued or being written
  bool closing_ = false;   // guarded by mu_
  std::condition_variable work_;
  std::thread worker_;  // started with the first job
};

}  // namespace qv::hostui
