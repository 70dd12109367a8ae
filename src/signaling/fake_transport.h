// The transport as tests script it: a dialer whose results a test queues, and
// connections whose inbound frames, failures and written frames a test
// controls through the shared FakeLink. Deadlines run on the injected Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "signaling/transport.h"

namespace qv::signaling {

// The test's end of one connection.
class FakeLink {
 public:
  explicit FakeLink(Clock& clock) : clock_(clock) {}

  // ---- What the test does ----
  void Deliver(Frame frame);
  void DeliverText(std::string text) { Deliver(Frame{FrameKind::kText, std::move(text)}); }
  // A ping: renews the idle deadline without a frame for the reader.
  void Ping();
  // The peer goes away: the next Read fails.
  void Drop();
  // While set, every Write waits until its deadline and then fails. The link
  // stays open, as with a transport that leaves a timed-out stream to its
  // owner; whoever wrote must close it.
  void SetWriteBlocks(bool blocks);
  // Called with each frame written, on the writer's thread, after it was
  // recorded: a peer that answers before the writer goes on.
  void SetOnWrite(std::function<void(const std::string&)> on_write);

  std::vector<std::string> Written() const;
  // Waits in real time, at most `bound`, for at least n written frames.
  bool AwaitWritten(std::size_t n,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool Closed() const;
  bool AwaitClosed(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // How many times Read has started waiting; a reader that woke for a ping
  // has waited again once this grows.
  std::size_t ReadWaits() const;
  bool AwaitReadWaits(std::size_t n,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Whether a Write is waiting for its deadline.
  bool AwaitBlockedWrite(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // ---- What the connection does ----
  Result<Frame> Read(std::chrono::nanoseconds idle_timeout);
  Result<void> Write(const Frame& frame, std::chrono::nanoseconds timeout);
  void Close();

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<Frame> inbound_;
  std::vector<std::string> written_;
  std::size_t pings_ = 0;
  std::size_t read_waits_ = 0;
  bool dropped_ = false;
  bool closed_ = false;
  bool write_blocks_ = false;
  bool write_blocked_ = false;
  std::function<void(const std::string&)> on_write_;
};

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  Result<Frame> Read(std::chrono::nanoseconds idle_timeout) override {
    return link_->Read(idle_timeout);
  }
  Result<void> Write(const Frame& frame, std::chrono::nanoseconds timeout) override {
    return link_->Write(frame, timeout);
  }
  void Close() override { link_->Close(); }

 private:
  std::shared_ptr<FakeLink> link_;
};

// Dial takes the next scripted result, waiting for one (or for a stop
// request, which fails the dial) when none is queued.
class FakeDialer final : public Dialer {
 public:
  void PushLink(std::shared_ptr<FakeLink> link);
  void PushError(Error err);

  std::size_t Dials() const;
  // Waits in real time, at most `bound`, until n dials have started.
  bool AwaitDials(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  Result<std::unique_ptr<Connection>> Dial(std::stop_token stop) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::deque<Result<std::shared_ptr<FakeLink>>> script_;
  std::size_t dials_ = 0;
};

}  // namespace qv::signaling
