#include "signaling/fake_transport.h"

#include <utility>

namespace qv::signaling {

void FakeLink::Deliver(Frame frame) {
  {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void FakeLink::Ping() {
  {
    std::lock_guard lock(mu_);
    ++pings_;
  }
  cv_.notify_all();
}

void FakeLink::Drop() {
  {
    std::lock_guard lock(mu_);
    dropped_ = true;
  }
  cv_.notify_all();
}

void FakeLink::SetWriteBlocks(bool blocks) {
  {
    std::lock_guard lock(mu_);
    write_blocks_ = blocks;
  }
  cv_.notify_all();
}

std::vector<std::string> FakeLink::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FakeLink::AwaitWritten(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return written_.size() >= n; });
}

bool FakeLink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeLink::AwaitClosed(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return closed_; });
}

std::size_t FakeLink::ReadWaits() const {
  std::lock_guard lock(mu_);
  return read_waits_;
}

bool FakeLink::AwaitReadWaits(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return read_waits_ >= n; });
}

bool FakeLink::AwaitBlockedWrite(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return write_blocked_; });
}

Result<Frame> FakeLink::Read(std::chrono::nanoseconds idle_timeout) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!inbound_.empty()) {
      Frame f = std::move(inbound_.front());
      inbound_.pop_front();
      return f;
    }
    if (closed_) return Fail(Error::New("fake link: closed"));
    if (dropped_) return Fail(Error::New("fake link: reset by peer"));
    const std::size_t pings = pings_;
    ++read_waits_;
    cv_.notify_all();
    const bool woke = clock_.WaitFor(lock, cv_, {}, idle_timeout, [&] {
      return !inbound_.empty() || closed_ || dropped_ || pings_ != pings;
    });
    if (!woke) {
      closed_ = true;  // an idle connection is unusable afterwards
      cv_.notify_all();
      return Fail(Error::New("fake link: i/o timeout"));
    }
  }
}

Result<void> FakeLink::Write(const Frame& frame, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Error::New("fake link: write on closed link"));
  if (write_blocks_) {
    write_blocked_ = true;
    cv_.notify_all();
    clock_.WaitFor(lock, cv_, {}, timeout, [&] { return closed_; });
    write_blocked_ = false;
    return Fail(Error::New("fake link: write deadline exceeded"));
  }
  written_.push_back(frame.data);
  cv_.notify_all();
  const auto on_write = on_write_;
  lock.unlock();
  if (on_write) on_write(frame.data);
  return {};
}

void FakeLink::SetOnWrite(std::function<void(const std::string&)> on_write) {
  std::lock_guard lock(mu_);
  on_write_ = std::move(on_write);
}

void FakeLink::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void FakeDialer::PushLink(std::shared_ptr<FakeLink> link) {
  {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(link));
  }
  cv_.notify_all();
}

void FakeDialer::PushError(Error err) {
  {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::unexpected(std::move(err)));
  }
  cv_.notify_all();
}

std::size_t FakeDialer::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

bool FakeDialer::AwaitDials(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return dials_ >= n; });
}

Result<std::unique_ptr<Connection>> FakeDialer::Dial(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++dials_;
  cv_.notify_all();
  if (!cv_.wait(lock, stop, [&] { return !script_.empty(); })) {
    return Fail(Error::New("fake dial: cancelled"));
  }
  auto next = std::move(script_.front());
  script_.pop_front();
  if (!next) return Fail(next.error());
  return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(std::move(*next)));
}

}  // namespace qv::signaling
