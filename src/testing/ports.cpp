#include "testing/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.h"
#include "core/format.h"

namespace qv::test {

Result<BoundPort> BoundPort::Take(Kind kind) {
  const int fd =
      ::socket(AF_INET, (kind == Kind::kUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("testing: port: %w", ErrnoError("socket", errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (kind == Kind::kTcp && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("testing: port: %w", ErrnoError("bind", err)));
  }
  return BoundPort(fd, ntohs(addr.sin_port));
}

BoundPort::BoundPort(BoundPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

BoundPort& BoundPort::operator=(BoundPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

BoundPort::~BoundPort() {
  if (fd_ >= 0) ::close(fd_);
}

int BoundPort::Release() { return std::exchange(fd_, -1); }

}  // namespace qv::test
