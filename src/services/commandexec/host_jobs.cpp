// Running a job: its process started under `lifecycle`, two output pumps,
// the run-time timer, the end of the shell, and the job's output kept and
// streamed within its cap.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "services/commandexec/host.h"
#include "services/commandexec/host_job.h"
#include "services/commandexec/utf8.h"

namespace qv::commandexec {

// ---- Jobs -------------------------------------------------------------------------------

void Host::SpawnTaskLocked(std::shared_ptr<Job> job) {
  std::lock_guard tasks(tasks_mu_);
  for (std::uint64_t n : done_tasks_) {
    auto it = tasks_.find(n);
    if (it == tasks_.end()) continue;
    it->second.join();
    tasks_.erase(it);
  }
  done_tasks_.clear();
  const std::uint64_t n = next_task_++;
  tasks_.emplace(n, std::thread([this, job = std::move(job), n]() mutable {
                   pthread_setname_np(pthread_self(), "qv-cmd-job");
                   Run(std::move(job));
                   std::lock_guard done(tasks_mu_);
                   done_tasks_.push_back(n);
                 }));
}

namespace {

// Runs a plain job's command through the runner the console was given, or an
// elevated job's through its runner and grant.
class GrantedRunner final : public Runner {
 public:
  GrantedRunner(std::shared_ptr<ElevatedRunner> inner, ElevationGrant grant)
      : inner_(std::move(inner)), grant_(std::move(grant)) {}
  Result<std::unique_ptr<Process>> Start(const std::string& command) override {
    return inner_->StartGranted(command, grant_);
  }

 private:
  std::shared_ptr<ElevatedRunner> inner_;
  ElevationGrant grant_;
};

}  // namespace

void Host::Run(std::shared_ptr<Job> job) {
  std::unique_ptr<Runner> runner;
  std::shared_ptr<ElevatedRunner> elevated;
  if (job->elevated) {
    auto r = ElevatedRunnerFor();
    if (!r) {
      return Finish(job, std::nullopt, "failed",
                    ElevationErrorWord(r.error(), "process_start_failed"));
    }
    elevated = *r;
    runner = std::make_unique<GrantedRunner>(elevated, job->grant);
  } else {
    runner = cfg_.new_runner();
  }

  std::unique_lock life(lifecycle_);
  std::string command;
  {
    std::lock_guard lock(mu_);
    if (job->cancel_requested || closed_flag_.load() || closed_) {
      life.unlock();
      FinishLocked(*job, std::nullopt, "cancelled", "");
      return;
    }
    command = job->command;
  }
  Result<std::unique_ptr<Process>> started =
      runner ? runner->Start(command) : Fail(Error::New("commandexec: no runner"));
  if (!started) {
    if (elevated) DropElevatedRunner(elevated);
    life.unlock();
    std::lock_guard lock(mu_);
    if (job->cancel_requested || closed_flag_.load() || closed_) {
      return FinishLocked(*job, std::nullopt, "cancelled", "");
    }
    return FinishLocked(*job, std::nullopt, "failed",
                        job->elevated ? ElevationErrorWord(started.error(), "process_start_failed")
                                      : "process_start_failed");
  }
  std::shared_ptr<Process> proc = std::move(*started);
  // A process that never runs is killed and reaped by its own destructor
  // once the last reference goes.
  {
    std::lock_guard lock(mu_);
    if (job->cancel_requested || closed_flag_.load() || closed_) {
      (void)proc->Kill();
      life.unlock();
      return FinishLocked(*job, std::nullopt, "cancelled", "");
    }
    job->proc = proc;
  }
  if (auto ok = proc->Activate(); !ok) {
    (void)proc->Kill();
    life.unlock();
    std::lock_guard lock(mu_);
    job->proc.reset();
    return FinishLocked(*job, std::nullopt, "failed",
                        job->elevated ? ElevationErrorWord(ok.error(), "process_start_failed")
                                      : "process_start_failed");
  }
  life.unlock();
  RunStarted(job, proc);
}

void Host::RunStarted(const std::shared_ptr<Job>& job, const std::shared_ptr<Process>& proc) {
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd out = proc->TakeStdout();
  UniqueFd err = proc->TakeStderr();
  std::mutex pumps_mu;
  std::condition_variable_any pumps_cv;
  int pumps_running = 0;
  std::vector<std::thread> pumps;
  // Set before the stop descriptor is written: a pump that never waits
  // (its pipe always has more) sees it between reads.
  std::atomic<bool> stopping{false};
  auto start_pump = [&](UniqueFd fd, bool is_stdout) {
    if (!fd) return;
    {
      std::lock_guard lock(pumps_mu);
      ++pumps_running;
    }
    pumps.emplace_back([&, fd = std::move(fd), is_stdout]() mutable {
      pthread_setname_np(pthread_self(), is_stdout ? "qv-cmd-out" : "qv-cmd-err");
      Pump(job, fd.get(), stop.get(), stopping, is_stdout);
      fd.reset();
      std::lock_guard lock(pumps_mu);
      --pumps_running;
      pumps_cv.notify_all();
    });
  };
  start_pump(std::move(out), true);
  start_pump(std::move(err), false);

  std::unique_ptr<Timer> timer;
  auto arm_timer = [&] {
    timer = clock_.AfterFunc(cfg_.max_runtime, [this, job] { CancelJob(job, true); });
  };
  if (job->elevated) {
    // The run-time limit counts from the administrator's confirmation, which
    // may take as long as the person at the computer needs.
    const std::optional<bool> ready = proc->AwaitReady();
    if (!ready || *ready) {
      std::lock_guard lock(mu_);
      if (!job->terminal && job->state == "waiting_for_uac") {
        job->state = "running";
        EmitStartLocked(*job);
      }
    }
  }
  arm_timer();

  proc->AwaitExit();
  // The shell has ended. Children it left in the background (or that left
  // its group) may still hold the pipes: read what they already wrote for a
  // short grace, then end them with the group and close the pipes, so the
  // console is free again and the shell's own status is what is reported.
  {
    std::unique_lock lock(pumps_mu);
    WaitFor(clock_, lock, pumps_cv, {}, cfg_.exit_drain_grace, [&] { return pumps_running == 0; });
  }
  Unthrottle(*job);
  (void)proc->Kill();
  stopping.store(true);
  if (stop) {
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  }
  for (std::thread& t : pumps) t.join();
  auto waited = proc->Wait();
  if (timer) timer->Stop();

  std::lock_guard lock(mu_);
  job->proc.reset();
  const std::optional<int> code = waited ? std::optional<int>(*waited) : std::nullopt;
  if (job->timed_out) return FinishLocked(*job, waited ? code : -1, "timed_out", "timeout");
  if (job->cancel_requested)
    return FinishLocked(*job, waited ? code : -1, "cancelled", "cancelled");
  if (!waited) {
    return FinishLocked(*job, std::nullopt, "failed",
                        job->elevated ? ElevationErrorWord(waited.error(), "process_wait_failed")
                                      : "process_wait_failed");
  }
  if (*waited != 0) return FinishLocked(*job, *waited, "failed", "");
  FinishLocked(*job, 0, "completed", "");
}

void Host::Pump(const std::shared_ptr<Job>& job, int fd, int stop_fd,
                const std::atomic<bool>& stopping, bool is_stdout) {
  ReadBuffer buf;
  // A bulk output keeps the pipe full: reading until it is empty and only
  // then waiting in poll takes one system call per read instead of two.
  // Without a non-blocking descriptor every read waits in poll first, so a
  // pipe held open by a silent child never keeps the pump from its stop.
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t nfds = stop_fd >= 0 ? 2 : 1;
  bool wait_first = !nonblocking;
  // While reads find output back to back, the events wake the sender in
  // bursts; the hold goes before every wait and when the pump ends.
  struct WakeHold {
    Host& host;
    bool held = false;
    void Take() {
      if (!held) host.HoldSenderWakes();
      held = true;
    }
    void Let() {
      if (held) host.ReleaseSenderWakes();
      held = false;
    }
    ~WakeHold() { Let(); }
  } hold{*this};
  for (;;) {
    if (wait_first) {
      hold.Let();
      fds[0].revents = fds[1].revents = 0;
      const int n = ::poll(fds, nfds, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!stopping.load() && fds[0].revents == 0) continue;
      wait_first = !nonblocking;
    }
    if (stopping.load()) {
      // Told to stop: take what is already in the pipe, then let go.
      for (;;) {
        pollfd once = {fd, POLLIN, 0};
        if (::poll(&once, 1, 0) <= 0 || (once.revents & POLLIN) == 0) return;
        const ssize_t got = ::read(fd, buf.read_at(), kReadBuffer);
        if (got <= 0) return;
        std::lock_guard lock(mu_);
        AppendReadLocked(*job, is_stdout, buf, static_cast<std::size_t>(got));
      }
    }
    {
      std::unique_lock lock(out_mu_);
      if (out_bytes_ >= kOutHighWater) {
        lock.unlock();
        hold.Let();
        lock.lock();
        out_cv_.wait(lock, [&] { return out_bytes_ < kOutLowWater || job->unthrottled.load(); });
      }
    }
    const ssize_t got = ::read(fd, buf.read_at(), kReadBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_first = true;
      continue;
    }
    if (got <= 0) return;
    hold.Take();
    std::lock_guard lock(mu_);
    AppendReadLocked(*job, is_stdout, buf, static_cast<std::size_t>(got));
  }
}

void Host::CancelJob(const std::shared_ptr<Job>& job, bool timed_out) {
  {
    std::lock_guard lock(mu_);
    if (job->terminal) return;
    job->cancel_requested = true;
    if (timed_out) job->timed_out = true;
  }
  Unthrottle(*job);
  std::lock_guard life(lifecycle_);
  std::shared_ptr<Process> proc;
  {
    std::lock_guard lock(mu_);
    proc = job->proc;
  }
  if (proc) (void)proc->Kill();
}

void Host::Unthrottle(Job& job) {
  {
    std::lock_guard lock(out_mu_);
    job.unthrottled.store(true);
  }
  out_cv_.notify_all();
}

void Host::Finish(const std::shared_ptr<Job>& job, std::optional<int> exit_code, std::string state,
                  std::string error) {
  std::lock_guard lock(mu_);
  FinishLocked(*job, exit_code, std::move(state), std::move(error));
}

void Host::FinishLocked(Job& job, std::optional<int> exit_code, std::string state,
                        std::string error) {
  if (job.terminal) return;
  for (bool is_stdout : {true, false}) {
    std::string& carry = is_stdout ? job.out_carry : job.err_carry;
    if (carry.empty()) continue;
    const std::string text = ReplaceInvalidRuns(carry);
    carry.clear();
    AppendTextLocked(job, is_stdout, text);
  }
  job.terminal = true;
  job.state = std::move(state);
  job.exit_code = exit_code;
  job.term_err = std::move(error);
  job.command.clear();
  job.command.shrink_to_fit();
  if (active_.get() == &job) active_.reset();
  EmitSnapshotLocked(job);
  RetainTerminalLocked(job);
}

// ---- Output ---------------------------------------------------------------------------

void Host::AppendReadLocked(Job& job, bool is_stdout, ReadBuffer& buf, std::size_t got) {
  if (job.terminal) return;
  std::string& carry = is_stdout ? job.out_carry : job.err_carry;
  // The held-back beginning goes in front of the read, in the buffer's room.
  char* head = buf.read_at() - carry.size();
  std::copy(carry.begin(), carry.end(), head);
  const std::string_view text =
      SplitUtf8View(std::string_view(head, carry.size() + got), split_scratch_, carry);
  AppendTextLocked(job, is_stdout, text);
}

void Host::AppendTextLocked(Job& job, bool is_stdout, std::string_view text) {
  if (text.empty()) return;
  const auto cap = static_cast<std::uint64_t>(cfg_.max_output_bytes);
  const std::uint64_t room = job.retained >= cap ? 0 : cap - job.retained;
  if (room == 0) {
    job.truncated = true;
    return;
  }
  if (text.size() > room) {
    text = text.substr(0, CutAtBoundary(text, static_cast<std::size_t>(room)));
    job.truncated = true;
    if (text.empty()) return;
  }
  job.retained += text.size();
  (is_stdout ? job.out : job.err).Append(text);
  if (!HasSendersLocked()) {
    // Nothing is encoded for no one, but the chunk numbers still count.
    while (!text.empty()) {
      std::size_t n = CutAtBoundary(text, kChunkBytes);
      if (n == 0) n = text.size();
      ++job.seq;
      text.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    std::size_t n = CutAtBoundary(text, kChunkBytes);
    if (n == 0) n = text.size();
    ++job.seq;
    EmitChunkLocked(job, is_stdout, text.substr(0, n));
    text.remove_prefix(n);
  }
}

void Host::RetainTerminalLocked(Job& job) {
  job.terminal_seq = ++terminal_seq_;
  retained_output_ += job.retained;
  const auto budget = static_cast<std::uint64_t>(cfg_.max_retained_output_bytes);
  if (retained_output_ <= budget) return;
  std::vector<Job*> candidates;
  for (auto& [id, j] : jobs_) {
    if (j->terminal && !j->evicted && j->retained > 0 && j != active_)
      candidates.push_back(j.get());
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Job* a, const Job* b) { return a->terminal_seq < b->terminal_seq; });
  for (Job* c : candidates) {
    if (retained_output_ <= budget) break;
    retained_output_ -= std::min(retained_output_, c->retained);
    c->out.Clear();
    c->err.Clear();
    c->retained = 0;
    c->evicted = true;
  }
}

}  // namespace qv::commandexec
