// The command console of one approved session: the operator's shell commands,
// one job at a time, their output streamed while it is produced, finished
// jobs kept queryable, and elevation grants stored for one use.
//
// Requests arrive as JSON text from the "commands" channel (and companion
// routes); every answer is a "command_event" sent to every attached sender.
// Events are made under the console's lock in the order of the changes they
// report, but only queued there: one sender thread of the console hands them
// to the senders, so a send that blocks never holds the console.
//
// Thread-safe. Each job runs on a task of its own with two output pumps; the
// destructor closes the console and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "services/commandexec/events.h"
#include "services/commandexec/grant.h"
#include "services/commandexec/runner.h"

namespace qv::commandexec {

// Sends one message's bytes as text; true when they left.
using SendFunc = std::function<bool(std::string_view bytes)>;

// A zero or negative number takes the default.
struct Config {
  std::string session_id;  // required
  std::string request_id;
  std::string admin_id;
  std::int64_t max_command_bytes = 0;          // 8192
  std::int64_t max_jobs = 0;                   // no limit
  std::int64_t max_output_bytes = 0;           // 256 KiB per job, both streams
  std::int64_t max_retained_output_bytes = 0;  // 16 MiB over all finished jobs
  std::chrono::nanoseconds max_runtime{0};     // 120 s
  // After the shell exits, how long output still held open by its children
  // is read before the pipes are closed and the group is killed.
  std::chrono::nanoseconds exit_drain_grace{0};         // 500 ms
  Clock* clock = nullptr;                               // the system clock
  std::function<std::unique_ptr<Runner>()> new_runner;  // the shell runner
  // Absent: elevated submissions are refused "elevation_unsupported".
  std::function<Result<std::unique_ptr<ElevatedRunner>>(const ElevatedBinding&)>
      new_elevated_runner;
  std::function<bool()> blocked;  // true while the session must not run commands
  // Raw 32-byte Ed25519 keys; nullopt: BrandElevationGrantKeys().
  std::optional<std::vector<std::string>> grant_keys;
};

struct Status {
  bool granted = false;  // neither revoked nor closed
  bool active = false;
  std::string job_id;
  std::string state;
  std::size_t jobs = 0;
};

// "command session id is required"
const Error& ErrSessionIdRequired();

struct ReadBuffer;

class Host {
 public:
  static Result<std::unique_ptr<Host>> New(Config cfg);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Moves the generation forward (0 and older values are ignored); drops the
  // stored grant and the cached elevated runner.
  void SetGeneration(std::uint64_t generation);
  // False when revoked or closed, or `generation` is not the current one.
  bool SetSenderForGeneration(const std::string& key, std::uint64_t generation, SendFunc send);
  void ClearSenderFor(const std::string& key);
  bool SetCompanionSenderFor(const std::string& attachment_id, const std::string& connection_id,
                             std::uint64_t generation, SendFunc send);
  void ClearCompanionSenderFor(const std::string& attachment_id, const std::string& connection_id);
  // Removes the companion's sender and cancels its active job.
  void DetachCompanion(const std::string& attachment_id, const std::string& connection_id);

  // One message from a data-channel sender (origin "rtc").
  void HandleMessageFor(const std::string& key, std::uint64_t generation, std::string_view bytes);
  void HandleCompanionMessage(const std::string& attachment_id, const std::string& connection_id,
                              std::uint64_t generation, std::string_view bytes);

  // Drops the stored grant and cancels the active job.
  void CancelActive(std::string_view reason);
  void Fence();
  bool Resume(std::uint64_t generation);
  void Revoke();
  void Close();
  Status GetStatus();

  // True when the grant was verified and stored.
  bool GrantElevation(const ElevationGrantOffer& offer);

  // Waits at most `bound` until every event queued so far was handed to the
  // senders. For tests and orderly shutdowns.
  bool Flush(std::chrono::milliseconds bound);

 private:
  struct Job;
  struct SenderEntry {
    std::uint64_t generation = 0;
    std::shared_ptr<SendFunc> send;
  };
  // The senders attached when an event was made: one list shared by every
  // event until the senders change, so an event adds no copy of it.
  using SendList = std::shared_ptr<const std::vector<std::shared_ptr<SendFunc>>>;
  struct SnapshotText;
  // One event, or a snapshot's retained text, which the sender thread makes
  // into chunk events only as it reaches them: a large retained output is
  // then neither encoded under the console's lock nor held twice in memory.
  struct Outgoing {
    std::string bytes;
    SendList to;
    std::shared_ptr<const SnapshotText> text;
    std::size_t counted = 0;  // what it adds to out_bytes_
  };
  struct Submit;

  explicit Host(Config cfg);

  void HandleMessage(const std::string& key, const std::string& origin,
                     const std::string& connection_id, std::uint64_t generation,
                     std::string_view bytes);
  void SubmitLocked(const Submit& m, const std::string& origin, const std::string& connection_id);
  void CancelRequest(std::unique_lock<std::mutex>& lock, const std::string& job_id,
                     const std::string& origin);
  void QueryLocked(const std::string& job_id, const std::string& origin);

  void Run(std::shared_ptr<Job> job);
  void RunStarted(const std::shared_ptr<Job>& job, const std::shared_ptr<Process>& proc);
  void Pump(const std::shared_ptr<Job>& job, int fd, int stop_fd, const std::atomic<bool>& stopping,
            bool is_stdout);
  void CancelJob(const std::shared_ptr<Job>& job, bool timed_out);
  void Unthrottle(Job& job);
  void Finish(const std::shared_ptr<Job>& job, std::optional<int> exit_code, std::string state,
              std::string error);
  void FinishLocked(Job& job, std::optional<int> exit_code, std::string state, std::string error);
  Result<std::shared_ptr<ElevatedRunner>> ElevatedRunnerFor();
  void DropElevatedRunner(const std::shared_ptr<ElevatedRunner>& failed);

  // `got` bytes were read at buf.read_at().
  void AppendReadLocked(Job& job, bool is_stdout, ReadBuffer& buf, std::size_t got);
  void AppendTextLocked(Job& job, bool is_stdout, std::string_view text);
  void RetainTerminalLocked(Job& job);

  void EmitRefusalLocked(const std::string& job_id, std::string_view reason);
  JobEventFields JobBaseLocked(const Job& job) const;
  void EmitStartLocked(const Job& job);
  void EmitChunkLocked(const Job& job, bool is_stdout, std::string_view data);
  void EmitSnapshotLocked(const Job& job);
  void EmitLocked(std::string bytes);
  void QueueLocked(Outgoing o);
  // A pump reading output back to back holds the sender's wake-ups (see
  // kWakeBatch); it lets go before it waits for anything.
  void HoldSenderWakes();
  void ReleaseSenderWakes();
  bool SenderMayRunLocked() const;
  bool HasSendersLocked() const { return !senders_.empty(); }
  void SendersChangedLocked();

  void SendLoop(std::stop_token st);
  // Takes `bytes` handed to the senders off out_bytes_; out_mu_ is held.
  void HandedLocked(std::size_t bytes);
  void SendSnapshotText(const Outgoing& o, std::stop_token st);
  void SpawnTaskLocked(std::shared_ptr<Job> job);

  const Config cfg_;
  Clock& clock_;
  const std::vector<std::string> grant_keys_;

  // Serialises a job's process start against kills; taken before mu_.
  std::mutex lifecycle_;
  std::mutex mu_;
  std::atomic<bool> closed_flag_{false};  // set by Revoke before mu_ is taken
  std::uint64_t generation_ = 0;
  std::map<std::string, SenderEntry> senders_;
  // senders_'s functions, rebuilt when it changes
  SendList send_to_ = std::make_shared<const std::vector<std::shared_ptr<SendFunc>>>();
  bool fenced_ = false;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::shared_ptr<Job> active_;
  std::shared_ptr<ElevatedRunner> elevated_;
  std::optional<ElevationGrantOffer> grant_;
  // Ids of consumed grants and their signed expiry: a grant delivered again
  // while its signature still holds must not be stored for a second use.
  std::map<std::string, Clock::WallTime> consumed_grants_;
  std::uint64_t retained_output_ = 0;
  std::uint64_t terminal_seq_ = 0;
  std::string split_scratch_;  // output text with replacements, reused from read to read

  // The outgoing queue; taken after mu_.
  std::mutex out_mu_;
  std::condition_variable_any out_cv_;
  std::deque<Outgoing> out_;
  std::size_t out_bytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t handed_ = 0;
  bool sender_waiting_ = false;  // the sender waits and no one has woken it
  int wake_holders_ = 0;         // pumps reading back to back

  // Job tasks; a task adds its number to done_tasks_ as its last step, and
  // the next spawn joins it.
  std::mutex tasks_mu_;
  std::map<std::uint64_t, std::thread> tasks_;
  std::vector<std::uint64_t> done_tasks_;
  std::uint64_t next_task_ = 0;

  std::jthread sender_;  // last: started after everything above exists
};

}  // namespace qv::commandexec
