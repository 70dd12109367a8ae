// The worker threads of one Scaler. Run(bands, fn) calls fn(0) on the calling
// thread and fn(1) .. fn(bands - 1) on workers, and returns when all have
// returned. Workers are started on first need, kept, woken per call and
// stopped with the pool; no thread is made per call.
//
// One Run at a time: the owning Scaler serialises its calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv::bgrascale {

class BandPool {
 public:
  BandPool() = default;
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  template <class Fn>
  void Run(int bands, Fn& fn) {
    RunErased(bands, &fn, [](void* f, int band) { (*static_cast<Fn*>(f))(band); });
  }

  // Worker threads started so far.
  int Threads() const;

 private:
  using Call = void (*)(void* fn, int band);
  void RunErased(int bands, void* fn, Call call);
  void WorkerLoop(std::stop_token stop, int band, std::uint64_t seen);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  // All guarded by mu_.
  std::uint64_t generation_ = 0;
  int bands_ = 0;
  int pending_ = 0;
  void* fn_ = nullptr;
  Call call_ = nullptr;
  // Last: destroyed (stopped and joined) before the members above.
  std::vector<std::jthread> workers_;
};

}  // namespace qv::bgrascale
