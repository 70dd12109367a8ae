#include "services/commandexec/host.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "services/commandexec/events.h"
#include "services/commandexec/host_job.h"

namespace qv::commandexec {
namespace {

constexpr std::size_t kMaxMessageBytes = 65536;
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
  SendersChangedLocked();
  return true;
}

void Host::ClearSenderFor(const std::string& key) {
  std::lock_guard lock(mu_);
  senders_.erase(key);
  SendersChangedLocked();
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
    SendersChangedLocked();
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
    SendersChangedLocked();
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
    // The signed expiry parsed when the grant was stored; the capped one is
    // only the fallback.
    consumed_grants_[grant_->grant_id] =
        ParseRFC3339(grant_->expires_at).value_or(*grant_->expires);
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
  std::erase_if(consumed_grants_, [now](const auto& kv) { return !(now < kv.second); });
  if (consumed_grants_.contains(offer.grant_id)) return false;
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
  if (!job.evicted && (!job.out.Empty() || !job.err.Empty())) {
    auto text = std::make_shared<SnapshotText>();
    text->session_id = cfg_.session_id;
    text->generation = generation_;
    text->job_id = job.id;
    text->digest = job.digest;
    text->state = job.state;
    text->truncated = job.truncated;
    text->evicted = job.evicted;
    text->elevated = job.elevated;
    text->out = job.out.Freeze();
    text->err = job.err.Freeze();
    Outgoing o;
    o.counted = text->out.Size() + text->err.Size();
    o.text = std::move(text);
    QueueLocked(std::move(o));
  }
  edge.begin = false;
  edge.end = true;
  EmitLocked(EncodeJobEvent(edge));
}

void Host::SendersChangedLocked() {
  auto to = std::make_shared<std::vector<std::shared_ptr<SendFunc>>>();
  to->reserve(senders_.size());
  for (const auto& [key, s] : senders_) to->push_back(s.send);
  send_to_ = std::move(to);
}

void Host::EmitLocked(std::string bytes) {
  Outgoing o;
  o.bytes = std::move(bytes);
  o.counted = o.bytes.size();
  QueueLocked(std::move(o));
}

void Host::QueueLocked(Outgoing o) {
  o.to = send_to_;
  bool wake = false;
  {
    std::lock_guard lock(out_mu_);
    out_bytes_ += o.counted;
    out_.push_back(std::move(o));
    ++queued_;
    // A wake-up costs a system call and a switch; the sender is woken once,
    // when it waits and may run, never per event while it is busy.
    wake = sender_waiting_ && SenderMayRunLocked();
    if (wake) sender_waiting_ = false;
  }
  if (wake) out_cv_.notify_all();
}

bool Host::SenderMayRunLocked() const {
  return !out_.empty() && (wake_holders_ == 0 || out_bytes_ >= kWakeBatch);
}

void Host::HoldSenderWakes() {
  std::lock_guard lock(out_mu_);
  ++wake_holders_;
}

void Host::ReleaseSenderWakes() {
  bool wake = false;
  {
    std::lock_guard lock(out_mu_);
    --wake_holders_;
    wake = sender_waiting_ && SenderMayRunLocked();
    if (wake) sender_waiting_ = false;
  }
  if (wake) out_cv_.notify_all();
}

void Host::SendLoop(std::stop_token st) {
  pthread_setname_np(pthread_self(), "qv-cmd-send");
  std::deque<Outgoing> batch;
  std::unique_lock lock(out_mu_);
  for (;;) {
    // Marked waiting each time it finds nothing to do, so a wake-up that
    // came when the sender could run but found a pump holding again (the
    // waker cleared the mark) is not the last one it gets.
    out_cv_.wait(lock, st, [&] {
      if (SenderMayRunLocked()) return true;
      sender_waiting_ = true;
      return false;
    });
    sender_waiting_ = false;
    if (st.stop_requested()) return;
    // Everything queued goes in one turn: one wake-up for a burst of output.
    batch.swap(out_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      lock.unlock();
      const Outgoing& o = batch[i];
      if (o.text) {
        SendSnapshotText(o, st);  // takes its bytes off as the chunks go
      } else {
        for (const auto& send : *o.to) (void)(*send)(o.bytes);
      }
      lock.lock();
      if (!o.text) HandedLocked(o.bytes.size());
      ++handed_;
      // Flush waits for the last event of the batch.
      if (i + 1 == batch.size()) out_cv_.notify_all();
    }
    batch.clear();
  }
}

void Host::HandedLocked(std::size_t bytes) {
  const bool was_above_low = out_bytes_ >= kOutLowWater;
  out_bytes_ -= std::min(out_bytes_, bytes);
  // Pumps wait for the queue to go below its low water.
  if (was_above_low && out_bytes_ < kOutLowWater) out_cv_.notify_all();
}

void Host::SendSnapshotText(const Outgoing& o, std::stop_token st) {
  const SnapshotText& t = *o.text;
  JobEventFields f;
  f.session_id = t.session_id;
  f.generation = t.generation;
  f.job_id = t.job_id;
  f.digest = t.digest;
  f.state = t.state;
  f.truncated = t.truncated;
  f.evicted = t.evicted;
  f.elevated = t.elevated;
  f.snapshot = true;
  for (bool is_stdout : {true, false}) {
    f.stream = is_stdout ? "stdout" : "stderr";
    // Retained output goes out in chunks like live output: one message of
    // a whole stream could exceed what the viewer's channel accepts.
    // A console being destroyed leaves the rest unmade.
    (is_stdout ? t.out : t.err).Chunks(kChunkBytes, [&](std::string_view piece) {
      if (st.stop_requested()) return;
      f.data = piece;
      const std::string bytes = EncodeJobEvent(f);
      for (const auto& send : *o.to) (void)(*send)(bytes);
      std::lock_guard lock(out_mu_);
      HandedLocked(piece.size());
    });
  }
}

bool Host::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(out_mu_);
  const std::uint64_t target = queued_;
  return out_cv_.wait_for(lock, bound, [&] { return handed_ >= target; });
}

}  // namespace qv::commandexec
