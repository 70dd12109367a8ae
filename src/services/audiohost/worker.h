// The audio host's view of the worker supervisor, so that its tests can
// script the worker's reports; SupervisorWorker is the real supervisor
// behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "services/audioworker/supervisor.h"

namespace qv::audiohost {

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Result<void> Start(std::string_view profile) = 0;
  virtual void Stop() = 0;
  virtual void Close() = 0;
  // The one listener of new events, called outside the worker's locks.
  virtual void OnEvent(std::function<void()> listener) = 0;
  virtual std::vector<audioworker::State> TakeEvents() = 0;
  // Blocks until a frame is queued; none once `st` is stopped or the worker
  // is closed.
  virtual std::optional<audioworker::Frame> NextFrame(std::stop_token st) = 0;
  virtual std::optional<audioworker::Frame> TryFrame() = 0;
  virtual std::uint64_t Dropped() = 0;
  // The worker's statistics and the restart counter.
  virtual std::pair<audioworker::Stats, int> GetStats() = 0;
};

class SupervisorWorker final : public Worker {
 public:
  explicit SupervisorWorker(audioworker::Options options);
  Result<void> Start(std::string_view profile) override { return sup_->Start(profile); }
  void Stop() override { sup_->Stop(); }
  void Close() override { sup_->Close(); }
  void OnEvent(std::function<void()> listener) override;
  std::vector<audioworker::State> TakeEvents() override { return sup_->TakeEvents(); }
  std::optional<audioworker::Frame> NextFrame(std::stop_token st) override {
    return sup_->NextFrame(std::move(st));
  }
  std::optional<audioworker::Frame> TryFrame() override { return sup_->TryFrame(); }
  std::uint64_t Dropped() override { return sup_->Dropped(); }
  std::pair<audioworker::Stats, int> GetStats() override { return sup_->GetStats(); }

 private:
  struct Listener {
    std::mutex mu;
    std::function<void()> fn;  // guarded by mu
  };
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::unique_ptr<audioworker::Supervisor> sup_;
};

}  // namespace qv::audiohost
