// A measurement aid for the benches, loaded into a host program with
// LD_PRELOAD (lib/hostproc.mjs does so when QV_UDP_TRACE names a file
// prefix): notes every datagram the program sends or receives on a UDP
// socket (monotonic time, direction, size, first byte) and writes them to
// "<prefix>.<pid>" when the program exits. tools/udp_trace_summary.mjs
// reads them. The program's own code is untouched; without QV_UDP_TRACE the
// calls pass straight through.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

struct Note {
  int64_t ns;
  int32_t bytes;
  uint8_t out;
  uint8_t first;
};

constexpr size_t kNotes = size_t{1} << 23;  // 128 MiB of notes at most
constexpr int kFds = 65536;

// Set once before main and read-only after; the slots are claimed with an
// atomic counter, so the program's threads never wait on each other here.
Note* notes = nullptr;
std::atomic<size_t> used{0};
// Per descriptor: 0 not looked at, 1 UDP, -1 anything else. A descriptor
// reused for another kind keeps its first answer; the hosts open their
// UDP sockets once.
std::atomic<int8_t> kinds[kFds];

bool IsUdp(int fd) {
  if (fd < 0 || fd >= kFds) return false;
  int8_t k = kinds[fd].load(std::memory_order_relaxed);
  if (k == 0) {
    int type = 0;
    socklen_t len = sizeof type;
    k = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM ? 1 : -1;
    kinds[fd].store(k, std::memory_order_relaxed);
  }
  return k == 1;
}

void Record(int fd, ssize_t bytes, bool out, const void* data) {
  if (!notes || bytes <= 0 || !IsUdp(fd)) return;
  const size_t i = used.fetch_add(1, std::memory_order_relaxed);
  if (i >= kNotes) return;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  notes[i] =
      Note{int64_t{t.tv_sec} * 1000000000 + t.tv_nsec, static_cast<int32_t>(bytes),
           static_cast<uint8_t>(out), data ? *static_cast<const uint8_t*>(data) : uint8_t{0}};
}

const void* FirstBuffer(const msghdr* m) {
  return m && m->msg_iovlen > 0 && m->msg_iov[0].iov_len > 0 ? m->msg_iov[0].iov_base : nullptr;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void StartTrace() {
  if (std::getenv("QV_UDP_TRACE")) notes = static_cast<Note*>(std::calloc(kNotes, sizeof(Note)));
}

__attribute__((destructor)) void WriteTrace() {
  const char* prefix = std::getenv("QV_UDP_TRACE");
  if (!prefix || !notes) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s.%d", prefix, static_cast<int>(getpid()));
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "w"), std::fclose);
  if (!f) return;
  const size_t n = std::min(used.load(), kNotes);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(f.get(), "%lld %d %d %d\n", static_cast<long long>(notes[i].ns), notes[i].out,
                 notes[i].bytes, notes[i].first);
  }
}

}  // namespace

extern "C" {

ssize_t sendmsg(int fd, const msghdr* m, int flags) {
  static const auto real = Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  const ssize_t r = real(fd, m, flags);
  Record(fd, r, true, FirstBuffer(m));
  return r;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
               socklen_t tolen) {
  static const auto real =
      Next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  const ssize_t r = real(fd, buf, len, flags, to, tolen);
  Record(fd, r, true, buf);
  return r;
}

ssize_t recvmsg(int fd, msghdr* m, int flags) {
  static const auto real = Next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
  const ssize_t r = real(fd, m, flags);
  Record(fd, r, false, FirstBuffer(m));
  return r;
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
  static const auto real =
      Next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  const ssize_t r = real(fd, buf, len, flags, from, fromlen);
  Record(fd, r, false, buf);
  return r;
}

}  // extern "C"
