#include "platform/capture/x11_connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/format.h"

namespace qv::platform {

namespace {

thread_local XErrorTrap* current_trap = nullptr;

std::mutex& TrapMutex() {
  static std::mutex mu;
  return mu;
}
int trap_count = 0;                        // guarded by TrapMutex()
XErrorHandler previous_handler = nullptr;  // guarded by TrapMutex()

int OnXError(Display* display, XErrorEvent* event);

// Xlib's I/O error handler is process-wide and the default one exits. Ours
// returns for our own connections (their exit handler then marks them lost)
// and hands every other connection to the handler it replaced.
std::mutex& IOMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Display*>& OurDisplays() {  // guarded by IOMutex()
  // Never destroyed: a capture worker left behind on a hung server may
  // still close its connection while the process exits.
  static auto* displays = new std::vector<Display*>();
  return *displays;
}
XIOErrorHandler previous_io_handler = nullptr;  // guarded by IOMutex()

int OnAnyIOError(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(IOMutex());
    const auto& ours = OurDisplays();
    if (std::find(ours.begin(), ours.end(), display) != ours.end()) return 0;
    previous = previous_io_handler;
  }
  return previous != nullptr ? previous(display) : 0;
}

void AdoptDisplay(Display* display) {
  std::lock_guard lock(IOMutex());
  static bool installed = false;
  if (!installed) {
    previous_io_handler = XSetIOErrorHandler(&OnAnyIOError);
    installed = true;
  }
  OurDisplays().push_back(display);
}

void ForgetDisplay(Display* display) {
  std::lock_guard lock(IOMutex());
  std::erase(OurDisplays(), display);
}

// The live X threads of the process. Never destroyed: a thread left
// behind may end while the process exits.
struct XThreadCount {
  std::mutex mu;
  std::condition_variable_any ended;
  int live = 0;  // guarded by mu
};
XThreadCount& XThreads() {
  static auto* count = new XThreadCount();
  return *count;
}

}  // namespace

XThreadToken::XThreadToken() {
  std::lock_guard lock(XThreads().mu);
  ++XThreads().live;
}

XThreadToken::XThreadToken(XThreadToken&& other) noexcept
    : counted_(std::exchange(other.counted_, false)) {}

XThreadToken::~XThreadToken() {
  if (!counted_) return;
  auto& threads = XThreads();
  {
    std::lock_guard lock(threads.mu);
    --threads.live;
  }
  threads.ended.notify_all();
}

bool WaitForXThreads(Clock& clock, std::chrono::nanoseconds bound) {
  auto& threads = XThreads();
  std::unique_lock lock(threads.mu);
  return WaitFor(clock, lock, threads.ended, {}, bound, [&] { return threads.live == 0; });
}

int HandleXError(Display* display, void* event_ptr) {
  auto* event = static_cast<XErrorEvent*>(event_ptr);
  XErrorTrap* trap = current_trap;
  // A trap on another connection of this thread does not claim the error.
  while (trap != nullptr && trap->display_ != display) trap = trap->previous_on_thread_;
  if (trap != nullptr && trap->error_code_ == 0) trap->error_code_ = event->error_code;
  return 0;
}

namespace {
int OnXError(Display* display, XErrorEvent* event) { return HandleXError(display, event); }
}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), previous_on_thread_(current_trap) {
  {
    std::lock_guard lock(TrapMutex());
    if (trap_count++ == 0) previous_handler = XSetErrorHandler(&OnXError);
  }
  current_trap = this;
}

XErrorTrap::~XErrorTrap() {
  current_trap = previous_on_thread_;
  std::lock_guard lock(TrapMutex());
  if (--trap_count == 0) {
    XSetErrorHandler(previous_handler);
    previous_handler = nullptr;
  }
}

int XErrorTrap::SyncAndGetError() {
  XSync(display_, False);
  return error_code_;
}

Result<std::unique_ptr<XConnection>> XConnection::Open(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  const std::string shown = !name.empty() ? name : (env != nullptr ? env : "");
  if (name.empty() && shown.empty()) {
    return Fail(Error::New("no X display: DISPLAY is not set"));
  }
  // Connections live on several threads (capture workers, display
  // queries); Xlib's own locks must be on before the first of them opens.
  static const bool threads = XInitThreads() != 0;
  (void)threads;
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return Fail(Error::New(Sprintf("cannot open X display %q", shown)));
  }
  std::unique_ptr<XConnection> connection(new XConnection());
  connection->display_ = display;
  XSetIOErrorExitHandler(display, &XConnection::OnIOError, connection.get());
  AdoptDisplay(display);
  return connection;
}

int XConnection::fd() const { return ConnectionNumber(display_); }

void XConnection::OnIOError(Display*, void* self) {
  // Returning (instead of exiting) leaves the connection marked broken;
  // Xlib answers every later request on it without touching the socket.
  static_cast<XConnection*>(self)->lost_.store(true, std::memory_order_release);
}

XConnection::~XConnection() {
  if (display_ == nullptr) return;
  if (lost()) {
    // XCloseDisplay blocks forever on a connection that hit an I/O error
    // (the Xlib lock is left waiting for a reply that never comes). Close
    // only the socket; the Display record, a few kilobytes, stays allocated.
    close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  ForgetDisplay(display_);
}

}  // namespace qv::platform
