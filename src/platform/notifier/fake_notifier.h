// A Notifier for tests: answers what a test sets, can hold authorisation
// until released (to keep the notifier's task busy), and records each
// notification it was asked to send. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifier/notifier.h"

namespace qv::platform {

class RecordingNotifier final : public Notifier {
 public:
  struct Sent {
    std::string id;
    std::string title;
    std::string subtitle;
    std::string body;
  };

  void FailInitialize(Error err) {
    std::lock_guard lock(mu_);
    init_error_ = std::move(err);
  }
  void SetAuthorization(Result<bool> answer) {
    std::lock_guard lock(mu_);
    authorize_ = std::move(answer);
  }
  void FailSend(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    send_error_ = std::move(err);
  }
  // Authorize waits until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (bounded, real time) until Authorize has been entered.
  bool AwaitAuthorizing() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return authorizing_; });
  }
  // Waits (bounded) until `n` notifications were sent.
  bool AwaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int initializations() const {
    std::lock_guard lock(mu_);
    return initializations_;
  }
  int authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

  // Notifier:
  Result<void> Initialize() override {
    std::lock_guard lock(mu_);
    ++initializations_;
    if (init_error_) return Fail(*init_error_);
    return {};
  }
  Result<bool> Authorize() override {
    std::unique_lock lock(mu_);
    ++authorizations_;
    authorizing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    return authorize_;
  }
  Result<void> Send(const std::string& id, const std::string& title, const std::string& subtitle,
                    const std::string& body) override {
    std::lock_guard lock(mu_);
    if (send_error_) return Fail(*send_error_);
    sent_.push_back({id, title, subtitle, body});
    changed_.notify_all();
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Error> init_error_;  // guarded by mu_
  Result<bool> authorize_ = true;    // guarded by mu_
  std::optional<Error> send_error_;  // guarded by mu_
  bool held_ = false;                // guarded by mu_
  bool authorizing_ = false;         // guarded by mu_
  std::vector<Sent> sent_;           // guarded by mu_
  int initializations_ = 0;          // guarded by mu_
  int authorizations_ = 0;           // guarded by mu_
};

}  // namespace qv::platform
