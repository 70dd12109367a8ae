#include "video/gpupipe/stream.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace qv::gpupipe {

Result<void> ReadFull(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
    got += *n;
  }
  return {};
}

const Error& ErrReadCancelled() {
  static const Error err = Error::New("gpupipe: read cancelled");
  return err;
}

ReadCanceller::ReadCanceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReadCanceller::Cancel() {
  if (!fd_) return;
  const std::uint64_t one = 1;
  // The counter only grows; a full counter (EAGAIN) is already readable.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Result<std::size_t> PipeReader::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (canceller_ != nullptr && canceller_->Valid()) {
      fds[1].fd = canceller_->fd();
      count = 2;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) return Fail(ErrReadCancelled());
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(ErrnoError("read", errno));
  }
}

Result<void> PipeWriter::WriteAll(std::span<const std::uint8_t> bytes) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE pending from before belongs to someone else: leave it alone.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) return Fail(ErrnoError("pipe", err));
  return {};
}

}  // namespace qv::gpupipe
