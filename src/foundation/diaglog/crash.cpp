#include "foundation/diaglog/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "core/files.h"

namespace qv::diaglog {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// The crash file's descriptor, -1 until set up. Read by the handlers, so it
// is a lock-free atomic; a later SetCrashOutput swaps the file in place with
// dup3 and never changes the number.
std::atomic<int> g_crash_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The thread writing the crash report; 0 while none is. A second thread that
// faults meanwhile waits for the first to end the process instead of
// interleaving its report.
std::atomic<pid_t> g_reporting_tid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::mutex g_setup_mu;     // serialises SetCrashOutput; never touched by handlers
bool g_installed = false;  // guarded by g_setup_mu

alignas(16) char g_alt_stack[kAltStackBytes];

// A fixed-size text built without allocation, for use inside handlers.
class Text {
 public:
  void Add(const char* s) {
    while (*s != '\0' && len_ < sizeof(buf_)) buf_[len_++] = *s++;
  }
  void AddDecimal(std::uint64_t v, int min_digits = 1) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < min_digits; ++i) Put('0');
    while (n > 0) Put(digits[--n]);
  }
  void AddHex(std::uintptr_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    Add("0x");
    char digits[sizeof(v) * 2];
    int n = 0;
    do {
      digits[n++] = kHex[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
  }
  // UTC "2006-01-02T15:04:05Z" from seconds since the epoch, by the days-to-
  // civil conversion, since gmtime_r is not async-signal-safe.
  void AddUtc(std::int64_t secs) {
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    AddDecimal(static_cast<std::uint64_t>(year), 4);
    Put('-');
    AddDecimal(static_cast<std::uint64_t>(month), 2);
    Put('-');
    AddDecimal(static_cast<std::uint64_t>(day), 2);
    Put('T');
    AddDecimal(static_cast<std::uint64_t>(rem / 3600), 2);
    Put(':');
    AddDecimal(static_cast<std::uint64_t>(rem / 60 % 60), 2);
    Put(':');
    AddDecimal(static_cast<std::uint64_t>(rem % 60), 2);
    Put('Z');
  }
  void Put(char c) {
    if (len_ < sizeof(buf_)) buf_[len_++] = c;
  }
  const char* data() const { return buf_; }
  std::size_t size() const { return len_; }

 private:
  char buf_[512];
  std::size_t len_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void WriteAllBytes(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Writes to the crash file (when set up) and to standard error.
void WriteBoth(const char* data, std::size_t len) {
  const int fd = g_crash_fd.load(std::memory_order_acquire);
  if (fd >= 0) WriteAllBytes(fd, data, len);
  WriteAllBytes(STDERR_FILENO, data, len);
}

void WriteBacktrace() {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  static constexpr char kHead[] = "backtrace:\n";
  WriteBoth(kHead, sizeof(kHead) - 1);
  const int fd = g_crash_fd.load(std::memory_order_acquire);
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void Die(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Raised while the handler still blocks `sig`: it is delivered, with the
  // default action, when the handler returns. A hardware fault would also
  // recur on return; either way the process dies of `sig`.
  ::raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t expected = 0;
  if (!g_reporting_tid.compare_exchange_strong(expected, tid)) {
    if (expected == tid) {
      // The report itself faulted: give up on it.
      Die(sig);
      errno = saved_errno;
      return;
    }
    // Another thread is reporting and will end the process.
    for (;;) ::pause();
  }

  Text text;
  text.Add("\n[CRASH] fatal signal ");
  text.AddDecimal(static_cast<std::uint64_t>(sig));
  text.Add(" (");
  text.Add(SignalName(sig));
  text.Add(")");
  if (sig != SIGABRT && info != nullptr) {
    text.Add(" addr=");
    text.AddHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  text.Add(" pid=");
  text.AddDecimal(static_cast<std::uint64_t>(::getpid()));
  text.Add(" tid=");
  text.AddDecimal(static_cast<std::uint64_t>(tid));
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    text.Add(" time=");
    text.AddUtc(now.tv_sec);
  }
  text.Put('\n');
  WriteBoth(text.data(), text.size());
  WriteBacktrace();

  Die(sig);
  errno = saved_errno;
}

void OnTerminate() {
  // Not a signal handler: allocation and exceptions are fine here.
  std::string text = "\n[CRASH] terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += ": uncaught exception: ";
      text += e.what();
    } catch (...) {
      text += ": uncaught exception of unknown type";
    }
  } else {
    text += " without an active exception";
  }
  text += "\n";
  WriteBoth(text.data(), text.size());
  std::abort();
}

void InstallLocked() {
  // glibc's backtrace loads libgcc on first use, which allocates; doing it
  // here keeps the handler's own call free of that.
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof(g_alt_stack);
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);

  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(&OnTerminate);
}

}  // namespace

Result<void> SetCrashOutput(const std::filesystem::path& dir, std::string_view prefix) {
  const std::filesystem::path path = dir / (std::string(prefix) + "crash.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(FilesError("open", path, errno));

  std::lock_guard lock(g_setup_mu);
  const int old = g_crash_fd.load(std::memory_order_acquire);
  if (old < 0) {
    g_crash_fd.store(fd, std::memory_order_release);
  } else {
    // Swap the file under the number the handlers already hold, atomically.
    const int rc = ::dup3(fd, old, O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (rc < 0) return Fail(FilesError("dup", path, err));
  }
  if (!g_installed) {
    InstallLocked();
    g_installed = true;
  }
  return {};
}

}  // namespace qv::diaglog
