#include "services/audioworker/protocol.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/format.h"

namespace qv::audioworker {
namespace {

template <class T>
T GetLE(std::string_view s, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(s[off + i])) << (8 * i));
  }
  return v;
}

template <class T>
void PutLE(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i) & 0xFF));
  }
}

Result<void> ReadFull(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("audioworker: read", errno));
    if (r == 0) return Fail(Error::New("audioworker: end of stream"));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

const Error& ErrProtocol() {
  static const Error err = Error::New("audioworker: protocol error");
  return err;
}

const Error& ErrNotSupported() {
  static const Error err = Error::New("audio: not supported on this computer");
  return err;
}

Result<void> Supported() { return Fail(ErrNotSupported()); }

std::vector<std::string> HandleArgs(int in_fd, int out_fd) {
  return {"--quorvane-audio-worker", "--in=" + std::to_string(in_fd),
          "--out=" + std::to_string(out_fd)};
}

Result<void> WriteMsg(int fd, std::uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxPayload) {
    return Fail(Errorf("%w: payload %d", ErrProtocol(), payload.size()));
  }
  std::string msg;
  msg.reserve(5 + payload.size());
  msg.push_back(static_cast<char>(type));
  PutLE(msg, static_cast<std::uint32_t>(payload.size()));
  msg.append(payload);
  // A worker that died leaves a pipe without reader; writing to it must fail
  // with EPIPE rather than raise SIGPIPE in the whole process. The signal is
  // blocked for this thread during the write and a pending one taken back.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  std::size_t sent = 0;
  int err = 0;
  while (sent < msg.size()) {
    const ssize_t w = ::write(fd, msg.data() + sent, msg.size() - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = errno;
      break;
    }
    sent += static_cast<std::size_t>(w);
  }
  if (err == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return Fail(ErrnoError("audioworker: write", err));
  return {};
}

Result<Message> ReadMsg(int fd) {
  char header[5];
  if (auto ok = ReadFull(fd, header, sizeof header); !ok) return Fail(ok.error());
  const auto size = GetLE<std::uint32_t>(std::string_view(header, 5), 1);
  if (size > kMaxPayload) return Fail(Errorf("%w: payload %d", ErrProtocol(), size));
  Message m;
  m.type = static_cast<std::uint8_t>(header[0]);
  m.payload.resize(size);
  if (size > 0) {
    if (auto ok = ReadFull(fd, m.payload.data(), size); !ok) return Fail(ok.error());
  }
  return m;
}

Result<Hello> ParseHello(std::string_view p) {
  if (p.size() != kHelloSize) return Fail(Errorf("%w: hello size %d", ErrProtocol(), p.size()));
  Hello h;
  h.version = GetLE<std::uint16_t>(p, 0);
  std::memcpy(h.nonce.data(), p.data() + 2, 32);
  h.parent_pid = GetLE<std::uint32_t>(p, 34);
  h.worker_pid = GetLE<std::uint32_t>(p, 38);
  return h;
}

std::string EncodeHello(const Hello& h) {
  std::string out;
  PutLE(out, h.version);
  out.append(reinterpret_cast<const char*>(h.nonce.data()), h.nonce.size());
  PutLE(out, h.parent_pid);
  PutLE(out, h.worker_pid);
  return out;
}

Result<Frame> ParseFrame(std::string_view p) {
  if (p.size() < kFrameHeader || p.size() > kFrameHeader + kMaxOpusPacket) {
    return Fail(Errorf("%w: frame size %d", ErrProtocol(), p.size()));
  }
  Frame f;
  f.seq = GetLE<std::uint64_t>(p, 0);
  f.sample_index = GetLE<std::uint64_t>(p, 8);
  f.samples = GetLE<std::uint32_t>(p, 16);
  f.captured_unix_nano = static_cast<std::int64_t>(GetLE<std::uint64_t>(p, 20));
  const auto flags = static_cast<std::uint8_t>(p[28]);
  f.silent = (flags & 1) != 0;
  f.dtx = (flags & 2) != 0;
  f.data.assign(p.substr(kFrameHeader));
  return f;
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  PutLE(out, f.seq);
  PutLE(out, f.sample_index);
  PutLE(out, f.samples);
  PutLE(out, static_cast<std::uint64_t>(f.captured_unix_nano));
  out.push_back(static_cast<char>((f.silent ? 1 : 0) | (f.dtx ? 2 : 0)));
  out.append(f.data);
  return out;
}

}  // namespace qv::audioworker
