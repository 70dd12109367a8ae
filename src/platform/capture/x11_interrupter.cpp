#include "platform/capture/x11_interrupter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::platform {

XInterrupter::~XInterrupter() {
  if (fd_ >= 0) close(fd_);
}

bool XInterrupter::Arm(int fd) {
  std::lock_guard lock(mu_);
  if (interrupted_) return false;
  if (fd_ >= 0 || fd < 0) return true;
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return true;
}

void XInterrupter::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool XInterrupter::interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qv::platform
