#include "video/bgrascale/band_pool.h"

#include <algorithm>
#include <exception>

namespace qv::bgrascale {

BandPool::~BandPool() {
  for (auto& w : workers_) w.request_stop();
  // jthread's destructor joins; each wait below ends on its stop request.
}

int BandPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(workers_.size());
}

void BandPool::RunErased(int bands, void* fn, Call call) {
  // Worker i (0-based) runs band i + 1. A thread that cannot be started
  // leaves its band, and all after it, to the calling thread.
  int threaded = 1;
  {
    std::lock_guard lock(mu_);
    while (static_cast<int>(workers_.size()) < bands - 1) {
      const int band = static_cast<int>(workers_.size()) + 1;
      try {
        // The new worker starts from the generation before this Run's, so it
        // takes this Run's band once the Run is published below.
        workers_.emplace_back([this, band, seen = generation_](std::stop_token stop) {
          WorkerLoop(stop, band, seen);
        });
      } catch (const std::exception&) {
        // No thread (std::system_error) or no room to keep one (bad_alloc).
        break;
      }
    }
    threaded = std::min(bands, static_cast<int>(workers_.size()) + 1);
    if (threaded > 1) {
      ++generation_;
      bands_ = threaded;
      pending_ = threaded - 1;
      fn_ = fn;
      call_ = call;
    }
  }
  if (threaded > 1) wake_.notify_all();

  call(fn, 0);
  for (int band = threaded; band < bands; ++band) call(fn, band);

  if (threaded > 1) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return pending_ == 0; });
    fn_ = nullptr;
    call_ = nullptr;
  }
}

void BandPool::WorkerLoop(std::stop_token stop, int band, std::uint64_t seen) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
    seen = generation_;
    if (band >= bands_) continue;
    void* fn = fn_;
    Call call = call_;
    lock.unlock();
    call(fn, band);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace qv::bgrascale
