// Loopback ports for tests, taken by binding port 0 and kept by keeping the
// socket: a port that is closed and bound again later may meanwhile belong
// to someone else.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qv::test {

// A socket bound to 127.0.0.1 on a port the kernel chose. Owns the
// descriptor; movable.
class BoundPort {
 public:
  enum class Kind {
    kUdp,
    kTcp,         // listening
    kTcpRefused,  // bound, not listening: every connection is refused
  };
  static Result<BoundPort> Take(Kind kind);

  BoundPort(BoundPort&& other) noexcept;
  BoundPort& operator=(BoundPort&& other) noexcept;
  ~BoundPort();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Gives the descriptor to the caller (who closes it).
  int Release();

 private:
  BoundPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qv::test
