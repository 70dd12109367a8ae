#include "session_bench.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "host_kit.h"

namespace qv::e2e {

// The sealed channel has no low-buffer event: the sender looks at the
// buffered amount every millisecond while it is above the mark. A 4 MiB
// buffer takes far longer than that to drain on any link the bench sees,
// so the wait never leaves the channel idle.
class SealedBench {
 public:
  ~SealedBench() { Stop(); }

  void Serve(const std::shared_ptr<webrtc::DataChannel>& ch) {
    std::weak_ptr<webrtc::DataChannel> weak = ch;
    ch->OnMessage([this, weak](bool text, std::string_view bytes) {
      if (!text) return;
      uint64_t total = 0, size = 0;
      if (std::sscanf(std::string(bytes).c_str(), "bench:send %lu %lu", &total, &size) != 2 ||
          size == 0 || size > (1 << 20)) {
        return;
      }
      if (auto c = weak.lock()) Start(std::move(c), total, size);
    });
  }

  void Stop() {
    stop_ = true;
    std::lock_guard lock(mu_);
    for (auto& t : senders_) {
      if (t.joinable()) t.join();
    }
    senders_.clear();
  }

 private:
  void Start(std::shared_ptr<webrtc::DataChannel> ch, uint64_t total, uint64_t size) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    senders_.emplace_back([this, ch = std::move(ch), total, size] {
      constexpr uint64_t kHighWater = 4 << 20;
      const std::string message(size, '\x5a');
      for (uint64_t sent = 0; sent < total; sent += size) {
        while (!stop_ && ch->BufferedAmount() > kHighWater) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stop_) return;
        if (auto r = ch->Send(message); !r) {
          log::Printf("[E2E] bench send on %q: %v", ch->Label(), r.error());
          return;
        }
      }
      static_cast<void>(ch->SendText("bench:sent"));
    });
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards senders_
  std::vector<std::thread> senders_;
};

std::shared_ptr<SealedBench> WireSealedBench(int argc, char** argv, session::Hooks& hooks) {
  if (!HasFlag(argc, argv, "--bench-sealed")) return nullptr;
  auto bench = std::make_shared<SealedBench>();
  hooks.accept = [weak =
                      std::weak_ptr<SealedBench>(bench)](std::shared_ptr<webrtc::DataChannel> ch) {
    if (auto b = weak.lock()) b->Serve(ch);
  };
  return bench;
}

void StopSealedBench(const std::shared_ptr<SealedBench>& bench) {
  if (bench) bench->Stop();
}

}  // namespace qv::e2e
