#include "hostui/local_writer.h"

#include <future>
#include <utility>

#include "core/log.h"

namespace qv::hostui {

LocalWriter::~LocalWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LocalWriter::Add(std::shared_ptr<enroll::StateFile> file, enroll::StateChange change,
                      std::string what, Done done) {
  if (!file) {
    if (done) done(Result<void>());
    return;
  }
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Job{std::move(file), std::move(change), std::move(what), std::move(done)});
    running_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { Drain(); });
  }
  work_.notify_one();
}

Result<void> LocalWriter::Write(std::shared_ptr<enroll::StateFile> file,
                                enroll::StateChange change) {
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto got = answer->get_future();
  Add(std::move(file), std::move(change), "",
      [answer](const Result<void>& r) { answer->set_value(r); });
  return got.get();
}

void LocalWriter::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !running_; });
}

void LocalWriter::Drain() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and everything was written
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto written = job.file->Update(job.change);
    if (!written && !job.what.empty()) {
      log::Printf("%s not saved: %v", job.what, written.error());
    }
    if (job.done) job.done(written);
    lock.lock();
    if (queue_.empty()) {
      running_ = false;
      idle_.notify_all();
    }
  }
}

}  // namespace qv::hostui
