// Breaks an X connection whose server stopped answering. Xlib has no
// timeouts: a request that waits for a reply blocks its thread until the
// server answers or goes away. Shutting the connection's socket down from
// another thread makes that wait end at once with an I/O error, which
// XConnection turns into a lost connection instead of an exit.
//
// The interrupter keeps its own duplicate of the socket, so it can never
// shut down a descriptor number the connection has closed and something
// else has reused. Thread-safe.
#pragma once

#include <mutex>

namespace qv::platform {

class XInterrupter {
 public:
  XInterrupter() = default;
  ~XInterrupter();
  XInterrupter(const XInterrupter&) = delete;
  XInterrupter& operator=(const XInterrupter&) = delete;

  // Takes a duplicate of the connection's socket `fd`. Called once, by the
  // thread that opened the connection, before its first request after the
  // open. Answers false when Interrupt came first: the owner has given up,
  // and the thread must close the connection without another request.
  // The socket is not shut down then: an I/O error in the middle of an
  // extension's first query leaves Xlib's extension tables corrupt for
  // every other connection of the process, and the server that answered
  // the open is there to answer the close.
  [[nodiscard]] bool Arm(int fd);

  // Shuts the socket down for reading and writing. Before Arm, marks the
  // interrupter so that Arm answers false.
  void Interrupt();

  bool interrupted() const;

 private:
  mutable std::mutex mu_;
  int fd_ = -1;               // guarded by mu_
  bool interrupted_ = false;  // guarded by mu_
};

// A write to a shut-down socket raises SIGPIPE, which would end the
// process; on the calling thread it is blocked instead, so the write fails
// with EPIPE. For threads that talk to an X server that may be interrupted.
void BlockSigpipeOnThisThread();

}  // namespace qv::platform
