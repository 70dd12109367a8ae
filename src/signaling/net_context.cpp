#include "signaling/net_context.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "signaling/net_context_internal.h"

namespace qv::signaling {

namespace asio = boost::asio;

struct NetContext::Impl {
  explicit Impl(int threads) : io(std::max(threads, 1)), thread_count(std::max(threads, 1)) {}

  asio::io_context io;
  const int thread_count;
  mutable std::mutex mu;  // guards work and threads; held by Start and Stop
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::jthread> threads;
  // Pool threads whose run() has not returned; its own lock, since Stop
  // holds `mu` while it joins them.
  std::mutex running_mu;
  std::condition_variable running_cv;
  int running = 0;
};

asio::io_context& IoContextOf(NetContext& context) { return context.impl_->io; }

NetContext::NetContext(int threads) : impl_(std::make_unique<Impl>(threads)) {}

NetContext::~NetContext() { Stop(); }

void NetContext::Start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->threads.empty()) return;
  impl_->io.restart();
  impl_->work.emplace(impl_->io.get_executor());
  {
    std::lock_guard running(impl_->running_mu);
    impl_->running = impl_->thread_count;
  }
  for (int i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), io = &impl_->io, i] {
      const std::string name = "qv-net-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      // Our handlers report errors as values; an exception escaping one is a
      // bug, logged rather than allowed to end the pool under every connection.
      for (;;) {
        try {
          io->run();
          {
            std::lock_guard running(impl->running_mu);
            --impl->running;
          }
          impl->running_cv.notify_all();
          return;
        } catch (const std::exception& e) {
          log::Printf("net: handler threw: %s", e.what());
        }
      }
    });
  }
}

void NetContext::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->threads.empty()) return;
  impl_->work.reset();
  impl_->io.stop();
  impl_->threads.clear();  // joins
}

void NetContext::Shutdown(std::chrono::nanoseconds grace) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->threads.empty()) return;
    // Without the guard, run() returns on each thread once nothing is left
    // to do.
    impl_->work.reset();
  }
  {
    std::unique_lock running(impl_->running_mu);
    impl_->running_cv.wait_for(running, grace, [this] { return impl_->running == 0; });
  }
  Stop();
}

bool NetContext::Running() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->threads.empty();
}

}  // namespace qv::signaling
