#include "services/commandexec/host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "services/commandexec/events.h"
#include "services/commandexec/retained_text.h"
#include "services/commandexec/utf8.h"

namespace qv::commandexec {
namespace {

constexpr std::size_t kMaxMessageBytes = 65536;
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kChunkBytes = 4096;
// Output waiting for the sender thread above which the pumps stop reading, so
// a job's output moves at the pace of the slowest sender instead of piling
// up in memory (the shell then waits on its full pipe).
constexpr std::size_t kOutHighWater = std::size_t{1} << 20;
constexpr std::chrono::seconds kMaxGrantAhead{600};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const Error& ErrSessionIdRequired() {
  static const Error err = Error::New("command session id is required");
  return err;
}

struct Host::Job {
  std::string id;
  std::string origin;
  std::string connection_id;
  std::string command;
  std::string digest;
  bool elevated = false;
  ElevationGrant grant;
  std::string state;
  RetainedText out, err;
  std::string out_carry, err_carry;
  std::uint64_t retained = 0;
  std::uint64_t seq = 0;
  std::shared_ptr<Process> proc;
  bool cancel_requested = false;
  bool timed_out = false;
  bool terminal = false;
  bool truncated = false;
  bool evicted = false;
  std::uint64_t terminal_seq = 0;
  std::optional<int> exit_code;
  std::string term_err;
  // Set when the job is being ended: its pumps read on without waiting for
  // the sender thread, so they drain and end.
  std::atomic<bool> unthrottled{false};
};

struct Host::Submit {
  std::string type;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string job_id;
  std::string command;
  std::string digest;
  bool elevated = false;
  std::string elevation_grant;
};

// ---- Creation and lifecycle -------------------------------------------------------

Result<std::unique_ptr<Host>> Host::New(Config cfg) {
  if (cfg.session_id.empty()) return Fail(ErrSessionIdRequired());
  if (cfg.max_command_bytes <= 0) cfg.max_command_bytes = 8192;
  if (cfg.max_output_bytes <= 0) cfg.max_output_bytes = 262144;
  if (cfg.max_retained_output_bytes <= 0) cfg.max_retained_output_bytes = 16 << 20;
  if (cfg.max_runtime <= std::chrono::nanoseconds::zero())
    cfg.max_runtime = std::chrono::seconds(120);
  if (cfg.exit_drain_grace <= std::chrono::nanoseconds::zero()) {
    cfg.exit_drain_grace = std::chrono::milliseconds(500);
  }
  if (!cfg.new_runner) cfg.new_runner = [] { return std::make_unique<ShellRunner>(); };
  return std::unique_ptr<Host>(new Host(std::move(cfg)));
}

Host::Host(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : RealClock()),
      grant_keys_(cfg_.grant_keys ? *cfg_.grant_keys : BrandElevationGrantKeys()),
      sender_([this](std::stop_token st) { SendLoop(st); }) {}

Host::~Host() {
  Close();
  std::map<std::uint64_t, std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& [n, t] : tasks) t.join();
  sender_.request_stop();
  out_cv_.notify_all();
}

void Host::SetGeneration(std::uint64_t generation) {
  std::shared_ptr<ElevatedRunner> old;
  {
    std::lock_guard lock(mu_);
    if (generation == 0 || generation <= generation_) return;
    generation_ = generation;
    grant_.reset();
    old = std::move(elevated_);
  }
  if (old) (void)old->Close();
}

bool Host::SetSenderForGeneration(const std::string& key, std::uint64_t generation, SendFunc send) {
  if (closed_flag_.load()) return false;
  std::lock_guard lock(mu_);
  if (closed_ || closed_flag_.load() || generation != generation_) return false;
  senders_[key] = SenderEntry{generation, std::make_shared<SendFunc>(std::move(send))};
  return true;
}

void Host::ClearSenderFor(const std::string& key) {
  std::lock_guard lock(mu_);
  senders_.erase(key);
}

bool Host::SetCompanionSenderFor(const std::string& attachment_id, const std::string& connection_id,
                                 std::uint64_t generation, SendFunc send) {
  if (attachment_id.empty() || connection_id.empty()) return false;
  return SetSenderForGeneration("companion:" + attachment_id + ":" + connection_id, generation,
                                std::move(send));
}

void Host::ClearCompanionSenderFor(const std::string& attachment_id,
                                   const std::string& connection_id) {
  if (attachment_id.empty() || connection_id.empty()) return;
  ClearSenderFor("companion:" + attachment_id + ":" + connection_id);
}

void Host::DetachCompanion(const std::string& attachment_id, const std::string& connection_id) {
  if (attachment_id.empty() || connection_id.empty()) return;
  std::shared_ptr<Job> cancel;
  {
    std::lock_guard lock(mu_);
    senders_.erase("companion:" + attachment_id + ":" + connection_id);
    if (active_ && !active_->terminal && active_->origin == "companion:" + attachment_id &&
        active_->connection_id == connection_id) {
      cancel = active_;
    }
  }
  if (cancel) CancelJob(cancel, false);
}

void Host::CancelActive(std::string_view /*reason*/) {
  std::shared_ptr<Job> cancel;
  {
    std::lock_guard lock(mu_);
    grant_.reset();
    cancel = active_;
  }
  if (cancel) CancelJob(cancel, false);
}

void Host::Fence() {
  std::shared_ptr<Job> cancel;
  {
    std::lock_guard lock(mu_);
    fenced_ = true;
    grant_.reset();
    cancel = active_;
  }
  if (cancel) CancelJob(cancel, false);
}

bool Host::Resume(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (closed_flag_.load() || closed_ || generation == 0 || generation != generation_) return false;
  fenced_ = false;
  return true;
}

void Host::Revoke() {
  closed_flag_.store(true);
  std::shared_ptr<Job> active;
  std::shared_ptr<ElevatedRunner> runner;
  {
    std::lock_guard lock(mu_);
    if (active_ && !active_->terminal) {
      active_->cancel_requested = true;
      active = active_;
    }
    grant_.reset();
  }
  if (active) Unthrottle(*active);
  if (active) {
    std::lock_guard life(lifecycle_);
    std::shared_ptr<Process> proc;
    {
      std::lock_guard lock(mu_);
      proc = active->proc;
    }
    if (proc) (void)proc->Kill();
  }
  {
    std::lock_guard lock(mu_);
    runner = std::move(elevated_);
  }
  if (runner) (void)runner->Close();
}

void Host::Close() {
  Revoke();
  std::shared_ptr<ElevatedRunner> runner;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu_);
    runner = std::move(elevated_);
    closed_ = true;
    senders_.clear();
    jobs.swap(jobs_);
    active_.reset();
    grant_.reset();
    retained_output_ = 0;
    terminal_seq_ = 0;
  }
  if (runner) (void)runner->Close();
}

Status Host::GetStatus() {
  std::lock_guard lock(mu_);
  Status s;
  s.granted = !closed_flag_.load() && !closed_;
  s.jobs = jobs_.size();
  if (active_) {
    s.active = true;
    s.job_id = active_->id;
    s.state = active_->state;
  }
  return s;
}

// ---- Intake -------------------------------------------------------------------------

void Host::HandleMessageFor(const std::string& key, std::uint64_t generation,
                            std::string_view bytes) {
  HandleMessage(key, "rtc", "", generation, bytes);
}

void Host::HandleCompanionMessage(const std::string& attachment_id,
                                  const std::string& connection_id, std::uint64_t generation,
                                  std::string_view bytes) {
  if (attachment_id.empty() || connection_id.empty()) return;
  HandleMessage("companion:" + attachment_id + ":" + connection_id, "companion:" + attachment_id,
                connection_id, generation, bytes);
}

void Host::HandleMessage(const std::string& key, const std::string& origin,
                         const std::string& connection_id, std::uint64_t generation,
                         std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxMessageBytes) return;
  auto parsed = json::Parse(bytes, kMaxMessageBytes);
  if (!parsed || !parsed->is_object()) return;
  json::ObjectReader r(*parsed);
  Submit m;
  m.type = r.String("type").value_or("");
  m.session_id = r.String("session_id").value_or("");
  m.generation = r.U64("generation").value_or(0);
  m.job_id = r.String("job_id").value_or("");
  m.command = r.String("command").value_or("");
  m.digest = r.String("digest").value_or("");
  m.elevated = r.Bool("elevated").value_or(false);
  m.elevation_grant = r.String("elevation_grant").value_or("");
  if (!r.ok()) return;

  std::unique_lock lock(mu_);
  if (closed_flag_.load() || closed_ || key.empty()) return;
  auto sender = senders_.find(key);
  if (sender == senders_.end() || sender->second.generation != generation ||
      generation != generation_) {
    return;
  }
  if (m.session_id != cfg_.session_id || m.generation != generation_) return;
  if (m.type == "command_query") {
    QueryLocked(m.job_id, origin);
  } else if (m.type == "command_cancel") {
    CancelRequest(lock, m.job_id, origin);
  } else if (m.type == "command_submit") {
    SubmitLocked(m, origin, connection_id);
  }
}

void Host::SubmitLocked(const Submit& m, const std::string& origin,
                        const std::string& connection_id) {
  if (!ValidJobOrGrantId(m.job_id)) return EmitRefusalLocked(m.job_id, "invalid_job_id");
  // A NUL cannot reach the shell (an argument ends at it), so such a command
  // would run cut short: it is refused as a malformed command.
  if (m.command.empty() || m.command.size() > static_cast<std::uint64_t>(cfg_.max_command_bytes) ||
      m.command.find('\0') != std::string::npos) {
    return EmitRefusalLocked(m.job_id, "command_size");
  }
  if (m.elevated) {
    if (!cfg_.new_elevated_runner) return EmitRefusalLocked(m.job_id, "elevation_unsupported");
    if (origin != "rtc") return EmitRefusalLocked(m.job_id, "elevation_unauthorized");
  }
  const std::string digest = Sha256Hex(m.command);
  if (!m.digest.empty() && Lower(m.digest) != digest) {
    return EmitRefusalLocked(m.job_id, "digest_mismatch");
  }
  if (auto it = jobs_.find(m.job_id); it != jobs_.end()) {
    if (it->second->origin == origin && it->second->digest == digest) {
      return EmitSnapshotLocked(*it->second);
    }
    return EmitRefusalLocked(m.job_id, "duplicate_conflict");
  }
  if (cfg_.blocked && cfg_.blocked()) return EmitRefusalLocked(m.job_id, "host_locked");
  if (fenced_) return EmitRefusalLocked(m.job_id, "authority_fenced");
  if (active_) return EmitRefusalLocked(m.job_id, "busy");
  if (cfg_.max_jobs > 0 && jobs_.size() >= static_cast<std::uint64_t>(cfg_.max_jobs)) {
    return EmitRefusalLocked(m.job_id, "admission_limit");
  }
  ElevationGrant grant;
  if (m.elevated) {
    const bool ok = grant_ && grant_->grant_id == m.elevation_grant &&
                    grant_->generation == generation_ && grant_->session_id == cfg_.session_id &&
                    grant_->command_sha256 == digest && grant_->expires &&
                    clock_.Now() < *grant_->expires;
    if (!ok) return EmitRefusalLocked(m.job_id, "elevation_unauthorized");
    grant = ElevationGrant{grant_->grant_id,       grant_->session_id, grant_->generation,
                           grant_->command_sha256, grant_->expires_at, grant_->signature};
    grant_.reset();
  }
  auto job = std::make_shared<Job>();
  job->id = m.job_id;
  job->origin = origin;
  job->connection_id = connection_id;
  job->command = m.command;
  job->digest = digest;
  job->elevated = m.elevated;
  job->grant = std::move(grant);
  job->state = m.elevated ? "waiting_for_uac" : "running";
  jobs_[job->id] = job;
  active_ = job;
  EmitStartLocked(*job);
  SpawnTaskLocked(std::move(job));
}

void Host::CancelRequest(std::unique_lock<std::mutex>& lock, const std::string& job_id,
                         const std::string& origin) {
  if (job_id.empty()) return;
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return EmitRefusalLocked(job_id, "unknown_job");
  if (it->second->origin != origin) return EmitRefusalLocked(job_id, "wrong_origin");
  if (it->second->terminal) return EmitSnapshotLocked(*it->second);
  std::shared_ptr<Job> job = it->second;
  lock.unlock();
  CancelJob(job, false);
  lock.lock();
}

void Host::QueryLocked(const std::string& job_id, const std::string& origin) {
  if (job_id.empty()) return;
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return EmitRefusalLocked(job_id, "unknown_job");
  if (it->second->origin != origin) return EmitRefusalLocked(job_id, "wrong_origin");
  EmitSnapshotLocked(*it->second);
}

// ---- Grants ---------------------------------------------------------------------------

bool Host::GrantElevation(const ElevationGrantOffer& offer) {
  if (!ValidJobOrGrantId(offer.grant_id) || offer.task_id.empty() || offer.step_index <= 0 ||
      !ValidCommandDigest(offer.command_sha256)) {
    return false;
  }
  if (!VerifyGrantSignature(grant_keys_, offer.grant_id, offer.session_id, offer.generation,
                            offer.command_sha256, offer.expires_at, offer.signature)) {
    return false;
  }
  auto expiry = ParseRFC3339(offer.expires_at);
  const auto now = clock_.Now();
  if (!expiry || !(now < *expiry)) return false;
  if (*expiry - now > kMaxGrantAhead) return false;
  std::lock_guard lock(mu_);
  if (closed_flag_.load() || closed_ || fenced_) return false;
  if (offer.session_id != cfg_.session_id || generation_ == 0 || generation_ != offer.generation) {
    return false;
  }
  if (offer.expires && !(now < *offer.expires)) return false;
  grant_ = offer;
  // The stored expiry is the earlier of the signed one and the caller's cap,
  // so a grant offered without a cap still ends when its signature says.
  if (!grant_->expires || *expiry < *grant_->expires) grant_->expires = *expiry;
  return true;
}

Result<std::shared_ptr<ElevatedRunner>> Host::ElevatedRunnerFor() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (elevated_) return elevated_;
    generation = generation_;
  }
  if (generation == 0) return Fail(ErrElevatedRunnerFailed());
  if (!cfg_.new_elevated_runner) return Fail(ErrElevationUnsupported());
  auto made = cfg_.new_elevated_runner(ElevatedBinding{cfg_.session_id, generation});
  if (!made) return Fail(made.error());
  std::shared_ptr<ElevatedRunner> runner = std::move(*made);
  {
    std::lock_guard lock(mu_);
    if (!closed_flag_.load() && !closed_) {
      elevated_ = runner;
      return runner;
    }
  }
  (void)runner->Close();
  return Fail(ErrElevatedRunnerFailed());
}

void Host::DropElevatedRunner(const std::shared_ptr<ElevatedRunner>& failed) {
  {
    std::lock_guard lock(mu_);
    if (elevated_ != failed) return;
    elevated_.reset();
  }
  (void)failed->Close();
}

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
  auto start_pump = [&](UniqueFd fd, bool is_stdout) {
    if (!fd) return;
    {
      std::lock_guard lock(pumps_mu);
      ++pumps_running;
    }
    pumps.emplace_back([&, fd = std::move(fd), is_stdout]() mutable {
      Pump(job, fd.get(), stop.get(), is_stdout);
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

void Host::Pump(const std::shared_ptr<Job>& job, int fd, int stop_fd, bool is_stdout) {
  char buf[kReadBuffer];
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t nfds = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int n = ::poll(fds, nfds, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      // Told to stop: take what is already in the pipe, then let go.
      for (;;) {
        pollfd once = {fd, POLLIN, 0};
        if (::poll(&once, 1, 0) <= 0 || (once.revents & POLLIN) == 0) return;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) return;
        std::lock_guard lock(mu_);
        AppendOutputLocked(*job, is_stdout, std::string_view(buf, static_cast<std::size_t>(got)));
      }
    }
    if (fds[0].revents == 0) continue;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [&] { return out_bytes_ < kOutHighWater || job->unthrottled.load(); });
    }
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::lock_guard lock(mu_);
    AppendOutputLocked(*job, is_stdout, std::string_view(buf, static_cast<std::size_t>(got)));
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

void Host::AppendOutputLocked(Job& job, bool is_stdout, std::string_view bytes) {
  if (job.terminal) return;
  std::string& carry = is_stdout ? job.out_carry : job.err_carry;
  Utf8Split split;
  if (carry.empty()) {
    split = SplitUtf8(bytes);
  } else {
    std::string joined = carry;
    joined.append(bytes);
    split = SplitUtf8(joined);
  }
  carry = std::move(split.carry);
  AppendTextLocked(job, is_stdout, split.text);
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

// ---- Events ---------------------------------------------------------------------------

void Host::EmitRefusalLocked(const std::string& job_id, std::string_view reason) {
  if (!HasSendersLocked()) return;
  EmitLocked(EncodeRefusal(cfg_.session_id, generation_, job_id, reason));
}

JobEventFields Host::JobBaseLocked(const Job& job) const {
  JobEventFields f;
  f.session_id = cfg_.session_id;
  f.generation = generation_;
  f.job_id = job.id;
  f.digest = job.digest;
  f.state = job.state;
  f.truncated = job.truncated;
  f.evicted = job.evicted;
  f.elevated = job.elevated;
  return f;
}

void Host::EmitStartLocked(const Job& job) {
  if (!HasSendersLocked()) return;
  EmitLocked(EncodeJobEvent(JobBaseLocked(job)));
}

void Host::EmitChunkLocked(const Job& job, bool is_stdout, std::string_view data) {
  JobEventFields f = JobBaseLocked(job);
  f.stream = is_stdout ? "stdout" : "stderr";
  f.seq = job.seq;
  f.data = data;
  EmitLocked(EncodeJobEvent(f));
}

void Host::EmitSnapshotLocked(const Job& job) {
  if (!HasSendersLocked()) return;
  JobEventFields edge = JobBaseLocked(job);
  edge.snapshot = true;
  edge.with_outcome = true;
  edge.exit_code = job.exit_code;
  edge.error = job.term_err;
  edge.begin = true;
  EmitLocked(EncodeJobEvent(edge));
  if (!job.evicted) {
    for (bool is_stdout : {true, false}) {
      JobEventFields f = JobBaseLocked(job);
      f.snapshot = true;
      f.stream = is_stdout ? "stdout" : "stderr";
      // Retained output goes out in chunks like live output: one message of
      // a whole stream could exceed what the viewer's channel accepts.
      (is_stdout ? job.out : job.err).Chunks(kChunkBytes, [&](std::string_view piece) {
        f.data = piece;
        EmitLocked(EncodeJobEvent(f));
      });
    }
  }
  edge.begin = false;
  edge.end = true;
  EmitLocked(EncodeJobEvent(edge));
}

void Host::EmitLocked(std::string bytes) {
  Outgoing o;
  o.bytes = std::move(bytes);
  o.to.reserve(senders_.size());
  for (const auto& [key, s] : senders_) o.to.push_back(s.send);
  bool was_empty = false;
  {
    std::lock_guard lock(out_mu_);
    was_empty = out_.empty();
    out_bytes_ += o.bytes.size();
    out_.push_back(std::move(o));
    ++queued_;
  }
  // Only the sender thread waits for events, and only on an empty queue: a
  // wake-up per event would cost a system call each while it is busy.
  if (was_empty) out_cv_.notify_all();
}

void Host::SendLoop(std::stop_token st) {
  std::deque<Outgoing> batch;
  std::unique_lock lock(out_mu_);
  for (;;) {
    out_cv_.wait(lock, st, [&] { return !out_.empty(); });
    if (st.stop_requested()) return;
    // Everything queued goes in one turn: one wake-up for a burst of output.
    batch.swap(out_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      lock.unlock();
      const Outgoing& o = batch[i];
      for (const auto& send : o.to) (void)(*send)(o.bytes);
      lock.lock();
      const bool was_high = out_bytes_ >= kOutHighWater;
      out_bytes_ -= std::min(out_bytes_, o.bytes.size());
      ++handed_;
      // Pumps wait for the queue to go below its high water, Flush for the
      // last event of the batch.
      if ((was_high && out_bytes_ < kOutHighWater) || i + 1 == batch.size()) out_cv_.notify_all();
    }
    batch.clear();
  }
}

bool Host::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(out_mu_);
  const std::uint64_t target = queued_;
  return out_cv_.wait_for(lock, bound, [&] { return handed_ >= target; });
}

}  // namespace qv::commandexec
