// Two associations joined back to back over an in-memory datagram pair, and
// recorders for what their callbacks see. For tests and benchmarks only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rtc/sctp/association.h"
#include "rtc/sctp/association_core.h"
#include "rtc/transport/memory_pair.h"

namespace qv::rtc::sctp {

// Plays a misbehaving remote (raw sends past the channel layer) and reaches
// the association's callback thread, to wait until what the input set off
// there has run.
class AssociationTestPeer {
 public:
  // Sends bytes on a stream as they are, past the channel layer.
  static Result<void> SendRaw(Association& a, uint16_t stream, uint32_t ppid,
                              std::span<const uint8_t> bytes) {
    return a.core_->SendRawForTest(stream, ppid, bytes);
  }

  // Swallows usrsctp's socket upcalls to `a` while set.
  static void IgnoreUpcalls(Association& a, bool ignore) { a.core_->IgnoreUpcallsForTest(ignore); }

  // Waits until the association's thread has run what was queued, and what
  // that queued, `rounds` deep; then until each channel's executor has run
  // what it was given: a read posts the channel's callbacks behind it.
  static bool Drain(Association& a, std::chrono::milliseconds bound, int rounds = 3) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    Post(a.core_, rounds, done);
    if (ran.wait_for(bound) != std::future_status::ready) return false;
    for (const auto& channel : a.core_->LiveChannels()) {
      auto channel_done = std::make_shared<std::promise<void>>();
      auto channel_ran = channel_done->get_future();
      a.core_->PostToChannel(channel, [channel_done] { channel_done->set_value(); });
      if (channel_ran.wait_for(bound) != std::future_status::ready) return false;
    }
    return true;
  }

 private:
  static void Post(const std::shared_ptr<AssociationCore>& core, int rounds,
                   const std::shared_ptr<std::promise<void>>& done) {
    core->PostCallback([core, rounds, done] {
      if (rounds > 1) {
        Post(core, rounds - 1, done);
      } else {
        done->set_value();
      }
    });
  }
};

namespace testing {

// A value guarded by a mutex, with a bounded wait for a condition on it.
template <class T>
class Watched {
 public:
  template <class F>
  void Update(F f) {
    // Notified under the lock: a waiter that wakes may destroy this at once.
    std::lock_guard lock(mu_);
    f(value_);
    cv_.notify_all();
  }
  template <class F>
  bool WaitFor(F pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(value_); });
  }
  T Get() {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  T value_{};
};

// What one side's association callbacks reported.
struct SideEvents {
  std::vector<AssociationState> states;
  std::vector<std::shared_ptr<DataChannel>> remote_channels;
};

struct PairOptions {
  size_t remote_max_message_size = 65536;  // what each side is told of the other
  size_t local_max_message_size = 262144;
  size_t b_remote_max_message_size = 0;  // 0: same as remote_max_message_size
};

// Side a is the DTLS client, side b the server.
class AssociationPair {
 public:
  explicit AssociationPair(PairOptions options = {}) {
    auto [end_a, end_b] = MakeMemoryPair();
    end_a_ = std::move(end_a);
    end_b_ = std::move(end_b);
    const size_t b_remote = options.b_remote_max_message_size != 0
                                ? options.b_remote_max_message_size
                                : options.remote_max_message_size;
    a_ = std::make_unique<Association>(
        AssociationConfig{.lower = *end_a_,
                          .local_port = 5000,
                          .remote_port = 5000,
                          .remote_max_message_size = options.remote_max_message_size,
                          .local_max_message_size = options.local_max_message_size,
                          .dtls_client = true});
    b_ = std::make_unique<Association>(
        AssociationConfig{.lower = *end_b_,
                          .local_port = 5000,
                          .remote_port = 5000,
                          .remote_max_message_size = b_remote,
                          .local_max_message_size = options.local_max_message_size,
                          .dtls_client = false});
    Watch(*a_, a_events_);
    Watch(*b_, b_events_);
    Association* a = a_.get();
    Association* b = b_.get();
    end_a_->SetReceiver([a](std::span<const uint8_t> p) { a->HandlePacket(p); });
    end_b_->SetReceiver([b](std::span<const uint8_t> p) { b->HandlePacket(p); });
  }

  ~AssociationPair() {
    // The endpoints first: their delivery threads call into the associations.
    end_a_->Close();
    end_b_->Close();
    a_.reset();
    b_.reset();
  }

  bool StartAndConnect() {
    if (!a_->Start() || !b_->Start()) return false;
    auto up = [](SideEvents& e) {
      return !e.states.empty() && e.states.back() == AssociationState::kConnected;
    };
    return a_events_.WaitFor(up) && b_events_.WaitFor(up);
  }

  Association& a() { return *a_; }
  Association& b() { return *b_; }
  MemoryEndpoint& end_a() { return *end_a_; }
  MemoryEndpoint& end_b() { return *end_b_; }
  Watched<SideEvents>& a_events() { return a_events_; }
  Watched<SideEvents>& b_events() { return b_events_; }

  // Waits for the n-th channel the remote opened towards `side`.
  std::shared_ptr<DataChannel> WaitRemoteChannel(Watched<SideEvents>& side, size_t n = 1) {
    std::shared_ptr<DataChannel> found;
    side.WaitFor([&](SideEvents& e) {
      if (e.remote_channels.size() < n) return false;
      found = e.remote_channels[n - 1];
      return true;
    });
    return found;
  }

 private:
  static void Watch(Association& association, Watched<SideEvents>& events) {
    association.OnStateChange([&events](AssociationState s) {
      events.Update([s](SideEvents& e) { e.states.push_back(s); });
    });
    association.OnDataChannel([&events](std::shared_ptr<DataChannel> channel) {
      events.Update([&](SideEvents& e) { e.remote_channels.push_back(channel); });
    });
  }

  std::unique_ptr<MemoryEndpoint> end_a_;
  std::unique_ptr<MemoryEndpoint> end_b_;
  Watched<SideEvents> a_events_;
  Watched<SideEvents> b_events_;
  std::unique_ptr<Association> a_;
  std::unique_ptr<Association> b_;
};

// Everything one channel reported, in order.
struct ChannelEvents {
  int opens = 0;
  int closes = 0;
  std::vector<Message> messages;
  std::vector<Error> errors;
  int buffered_low = 0;
  std::vector<std::string> order;  // "open", "message", "error", "close"
};

inline void Record(const std::shared_ptr<DataChannel>& channel, Watched<ChannelEvents>& events) {
  channel->OnMessage([&events](Message m) {
    events.Update([&](ChannelEvents& e) {
      e.messages.push_back(std::move(m));
      e.order.push_back("message");
    });
  });
  channel->OnClose([&events] {
    events.Update([](ChannelEvents& e) {
      ++e.closes;
      e.order.push_back("close");
    });
  });
  channel->OnError([&events](Error err) {
    events.Update([&](ChannelEvents& e) {
      e.errors.push_back(err);
      e.order.push_back("error");
    });
  });
  channel->OnBufferedAmountLow(
      [&events] { events.Update([](ChannelEvents& e) { ++e.buffered_low; }); });
  channel->OnOpen([&events] {
    events.Update([](ChannelEvents& e) {
      ++e.opens;
      e.order.push_back("open");
    });
  });
}

}  // namespace testing
}  // namespace qv::rtc::sctp
