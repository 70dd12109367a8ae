#include "webrtc/monitors/monitor_set.h"

#include <algorithm>

#include "webrtc/stream/primary_stream.h"

namespace qv::webrtc {

MonitorRunOwner::Lease::~Lease() {
  if (owner_ && run_) owner_->ReleaseLease(*run_);
}

void MonitorRunOwner::ReleaseLease(MonitorRun& run) {
  std::lock_guard lock(mu_);
  if (run.leases > 0) --run.leases;
}

std::shared_ptr<MonitorRun> MonitorRunOwner::Snapshot() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool MonitorRunOwner::HasCurrent() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

bool MonitorRunOwner::Launch(const std::shared_ptr<MonitorRun>& run) {
  std::lock_guard lock(mu_);
  if (!run || !run->Valid() || sealed_ || current_) return false;
  current_ = run;
  return true;
}

void MonitorRunOwner::ToDrainingLocked(const std::shared_ptr<MonitorRun>& run) {
  draining_.push_back(run);
  run->stop->Close();
  if (run->observation) run->observation->SetPhase(ProducerPhase::kDraining);
}

bool MonitorRunOwner::Replace(const std::shared_ptr<MonitorRun>& old,
                              const std::shared_ptr<MonitorRun>& next) {
  std::lock_guard lock(mu_);
  if (!next || !next->Valid() || sealed_ || current_ != old) return false;
  if (old) ToDrainingLocked(old);
  current_ = next;
  return true;
}

MonitorRunOwner::Lease MonitorRunOwner::Admit(const std::shared_ptr<MonitorRun>& run,
                                              const rtc::peer::StaticSampleTrack* track,
                                              bool peer_closed, bool policy_active) {
  std::lock_guard lock(mu_);
  if (!run || !run->Valid() || track == nullptr || current_ != run || run->track.get() != track ||
      peer_closed || run->stop->IsClosed() || !policy_active) {
    return {};
  }
  ++run->leases;
  return Lease(this, run);
}

bool MonitorRunOwner::Idle(const std::shared_ptr<MonitorRun>& run) const {
  std::lock_guard lock(mu_);
  return run && current_ == run && run->leases == 0;
}

std::shared_ptr<MonitorRun> MonitorRunOwner::Quiesce(const std::shared_ptr<MonitorRun>& run) {
  std::lock_guard lock(mu_);
  if (!run || current_ != run) return nullptr;
  current_.reset();
  ToDrainingLocked(run);
  return run;
}

MonitorRunOwner::Sealed MonitorRunOwner::Seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
  Sealed out;
  if (current_) {
    out.former = std::exchange(current_, nullptr);
    ToDrainingLocked(out.former);
  }
  out.draining = draining_;
  return out;
}

void MonitorRunOwner::Dispose(const std::shared_ptr<MonitorRun>& run) {
  std::lock_guard lock(mu_);
  if (!run || run == current_ || run->leases > 0 || !run->done->IsClosed()) return;
  std::erase(draining_, run);
  run->disposed = true;
}

std::size_t MonitorRunOwner::DrainingCount() const {
  std::lock_guard lock(mu_);
  return draining_.size();
}

bool MonitorRunOwner::sealed() const {
  std::lock_guard lock(mu_);
  return sealed_;
}

std::shared_ptr<MonitorStream> MonitorSet::Get(int id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::size_t MonitorSet::Len() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

std::map<int, std::shared_ptr<MonitorStream>> MonitorSet::Snapshot() const {
  std::lock_guard lock(mu_);
  return streams_;
}

bool MonitorSet::Add(int id, std::shared_ptr<MonitorStream> stream) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  streams_[id] = std::move(stream);
  return true;
}

std::pair<MonitorSet::Detach, std::shared_ptr<MonitorStream>> MonitorSet::DetachActive(int id) {
  std::lock_guard lock(mu_);
  if (closed_) return {Detach::kClosed, nullptr};
  auto it = streams_.find(id);
  if (it == streams_.end()) return {Detach::kNotActive, nullptr};
  {
    std::lock_guard slock(it->second->mu);
    if (!it->second->active) return {Detach::kNotActive, nullptr};
  }
  auto s = std::move(it->second);
  streams_.erase(it);
  return {Detach::kDetached, std::move(s)};
}

std::vector<std::shared_ptr<MonitorStream>> MonitorSet::Close() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MonitorStream>> out;
  if (closed_) return out;
  closed_ = true;
  for (auto& [id, s] : streams_) out.push_back(s);
  streams_.clear();
  return out;
}

bool MonitorSet::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t MonitorSet::Reserve(int id) {
  std::lock_guard lock(mu_);
  if (closed_ || preparing_.contains(id)) return 0;
  const std::uint64_t token = NextMediaSequence();
  preparing_[id] = token;
  ++prep_count_;
  return token;
}

void MonitorSet::Release(int id, std::uint64_t token) {
  {
    std::lock_guard lock(mu_);
    if (auto it = preparing_.find(id); it != preparing_.end() && it->second == token) {
      preparing_.erase(it);
    }
    if (prep_count_ > 0) --prep_count_;
  }
  cv_.notify_all();
}

void MonitorSet::WaitPrepared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return prep_count_ == 0; });
}

bool MonitorSet::Reserved(int id) const {
  std::lock_guard lock(mu_);
  return preparing_.contains(id);
}

}  // namespace qv::webrtc
