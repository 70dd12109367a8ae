#include "rtc/transport/memory_pair.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qv::rtc {

struct MemoryEndpoint::Shared {
  struct Datagram {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex mu;
  std::condition_variable_any ready[2];
  std::deque<Datagram> inbox[2];  // inbox[s]: datagrams waiting for side s
  PacketReceiver receivers[2];
  DropFilter drops[2];                       // drops[s]: filter on what side s sends
  std::chrono::microseconds delays[2] = {};  // delays[s]: one-way delay of what side s sends
  bool closed = false;
  std::jthread delivery[2];
};

namespace {

void Deliver(std::stop_token stop, const std::shared_ptr<MemoryEndpoint::Shared>& shared,
             int side) {
  for (;;) {
    std::vector<uint8_t> packet;
    PacketReceiver receiver;
    {
      std::unique_lock lock(shared->mu);
      if (!shared->ready[side].wait(lock, stop, [&] { return !shared->inbox[side].empty(); }))
        return;
      // Each side's delay is fixed while it sends, so the front is due first.
      const auto due = shared->inbox[side].front().due;
      if (due > std::chrono::steady_clock::now()) {
        shared->ready[side].wait_until(lock, stop, due, [] { return false; });
        if (stop.stop_requested()) return;
        continue;
      }
      packet = std::move(shared->inbox[side].front().bytes);
      shared->inbox[side].pop_front();
      receiver = shared->receivers[side];
    }
    if (receiver) receiver(packet);
  }
}

}  // namespace

MemoryEndpoint::MemoryEndpoint(std::shared_ptr<Shared> shared, int side)
    : shared_(std::move(shared)), side_(side) {
  shared_->delivery[side_] =
      // The thread keeps the pair alive: a detached thread may outlast both ends.
      std::jthread([shared = shared_, side](std::stop_token stop) { Deliver(stop, shared, side); });
}

MemoryEndpoint::~MemoryEndpoint() { Close(); }

bool MemoryEndpoint::Send(std::span<const uint8_t> packet) {
  DropFilter drop;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return false;
    drop = shared_->drops[side_];
  }
  if (drop && drop(packet)) return true;
  const int peer = 1 - side_;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return false;
    shared_->inbox[peer].push_back({std::vector<uint8_t>(packet.begin(), packet.end()),
                                    std::chrono::steady_clock::now() + shared_->delays[side_]});
  }
  shared_->ready[peer].notify_one();
  return true;
}

void MemoryEndpoint::SetReceiver(PacketReceiver receiver) {
  std::lock_guard lock(shared_->mu);
  shared_->receivers[side_] = std::move(receiver);
}

void MemoryEndpoint::SetDropFilter(DropFilter filter) {
  std::lock_guard lock(shared_->mu);
  shared_->drops[side_] = std::move(filter);
}

void MemoryEndpoint::SetDelay(std::chrono::microseconds delay) {
  std::lock_guard lock(shared_->mu);
  shared_->delays[side_] = delay;
}

void MemoryEndpoint::Close() {
  std::jthread thread;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->receivers[side_] = nullptr;
    thread = std::move(shared_->delivery[side_]);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  // A receiver that closes its own end cannot wait for itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::pair<std::unique_ptr<MemoryEndpoint>, std::unique_ptr<MemoryEndpoint>> MakeMemoryPair() {
  auto shared = std::make_shared<MemoryEndpoint::Shared>();
  return {std::make_unique<MemoryEndpoint>(shared, 0), std::make_unique<MemoryEndpoint>(shared, 1)};
}

}  // namespace qv::rtc
