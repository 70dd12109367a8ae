#include "platform/capture/x11_interrupter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace qv::platform {
namespace {

// A connected pair stands in for the X connection's socket: whether the
// interrupter shut it down shows on the other end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0); }
  ~SocketPair() {
    for (int fd : fds) close(fd);
  }
  // Whether the connection side still carries a byte to the peer.
  bool Carries() const {
    const char byte = 'x';
    if (send(fds[0], &byte, 1, MSG_NOSIGNAL) != 1) return false;
    char got = 0;
    return recv(fds[1], &got, 1, MSG_DONTWAIT) == 1 && got == byte;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(XInterrupterTest, ShutsDownOnlyAnArmedConnection) {
  struct Case {
    const char* name;
    bool interrupt_before_arm;
    bool interrupt_after_arm;
    bool armed;
    bool carries;
  };
  const Case cases[] = {
      {"never interrupted", false, false, true, true},
      {"interrupted while armed", false, true, true, false},
      // The owner gave up during the open: the thread is told to close,
      // and the socket is left whole for that close.
      {"interrupted before arming", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    XInterrupter interrupter;
    if (c.interrupt_before_arm) interrupter.Interrupt();
    EXPECT_EQ(interrupter.Arm(pair.fds[0]), c.armed);
    if (c.interrupt_after_arm) interrupter.Interrupt();
    EXPECT_EQ(pair.Carries(), c.carries);
    EXPECT_EQ(interrupter.interrupted(), c.interrupt_before_arm || c.interrupt_after_arm);
  }
}

}  // namespace
}  // namespace qv::platform
