// The process's one network I/O context: an event loop run by a small pool of
// named threads ("qv-net-0", "qv-net-1", ...). Every WebSocket connection of
// the signaling client runs its handlers on this pool, each connection on its
// own strand, and every network deadline is a timer of this context.
//
// The composition root owns one and hands it by reference to whatever dials;
// it stops it (or destroys it) only after closing the connections made on it:
// a call blocked on a connection whose context no longer runs waits until that
// connection is closed. Start and Stop are for the owner's thread; the rest of
// the process only borrows the context.
//
// The header hides the event loop's library so that including it stays cheap;
// the dialer reaches the loop through net_context_internal.h.
#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace qv::signaling {

class NetContext {
 public:
  // One: the process holds one or two connections, and a second thread only
  // hands their handlers back and forth (an idle client woke its two threads
  // about 5,000 times an hour, one thread about 1,600).
  static constexpr int kDefaultThreads = 1;

  // Not running until Start.
  explicit NetContext(int threads = kDefaultThreads);
  // Stops the pool.
  ~NetContext();
  NetContext(const NetContext&) = delete;
  NetContext& operator=(const NetContext&) = delete;

  // Starts the pool; does nothing when it runs already. A stopped context may
  // be started again.
  void Start();

  // Ends the pool's threads and waits for them; handlers still queued stay
  // queued until a later Start. Must not be called from a pool thread.
  void Stop();

  // The owner's way out at exit: lets the work already under way finish
  // (the close handshakes of the connections it has closed, so the service
  // sees a goodbye rather than a dropped socket), for at most `grace`, then
  // stops as Stop does. A connection left open holds it for the whole grace.
  void Shutdown(std::chrono::nanoseconds grace);

  bool Running() const;

 private:
  struct Impl;
  friend boost::asio::io_context& IoContextOf(NetContext& context);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::signaling
