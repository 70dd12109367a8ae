#include "platform/notifier/notifier.h"

#include <openssl/rand.h>

#include <array>

#include "core/log.h"

namespace qv::platform {

std::string NewNotificationId() {
  std::array<unsigned char, 12> bytes{};
  // RAND_bytes only fails when the system's source is unusable, and then
  // nothing in this process could be trusted to be random either.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "quorvane-";
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  return id;
}

SystemNotifier::SystemNotifier(std::unique_ptr<Notifier> notifier)
    : notifier_(std::move(notifier)) {}

SystemNotifier::~SystemNotifier() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void SystemNotifier::Start() {
  std::call_once(started_,
                 [this] { task_ = std::jthread([this](std::stop_token stop) { Run(stop); }); });
}

void SystemNotifier::Show(std::string title, std::string text) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back({std::move(title), std::move(text)});
      ready_.notify_one();
      return;
    }
  }
  log::Printf("[NOTIFY] queue full, dropped: %q", title);
}

void SystemNotifier::Run(std::stop_token stop) {
  for (;;) {
    Notice notice;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      notice = std::move(queue_.front());
      queue_.pop_front();
    }
    Deliver(notice);
  }
}

void SystemNotifier::Deliver(const Notice& notice) {
  if (state_ == State::kUndecided) {
    state_ = State::kOff;
    if (auto init = notifier_->Initialize(); !init) {
      log::Printf("[NOTIFY] unavailable: %v", init.error());
    } else {
      auto granted = notifier_->Authorize();
      if (granted && *granted) {
        state_ = State::kOn;
      } else if (granted) {
        log::Print("[NOTIFY] not authorized (granted=false, err=<nil>)");
      } else {
        log::Printf("[NOTIFY] not authorized (granted=false, err=%v)", granted.error());
      }
    }
  }
  if (state_ != State::kOn) {
    log::Printf("[NOTIFY] not shown: %q", notice.title);
    return;
  }
  if (auto sent = notifier_->Send(NewNotificationId(), notice.title, "", notice.text); !sent) {
    log::Printf("[NOTIFY] failed: %v", sent.error());
  }
}

}  // namespace qv::platform
