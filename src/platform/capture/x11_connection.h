// One Xlib connection that never takes the process down: a lost server
// marks the connection dead instead of calling exit, and protocol errors
// are caught by XErrorTrap instead of the default handler (which exits).
// A connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"

typedef struct _XDisplay Display;

namespace qv {
class Clock;
}

namespace qv::platform {

// Counts one thread that talks to X servers for as long as it lives: made
// by the thread's creator before starting it and moved into the thread's
// function, so that the count never misses a thread that has not started.
// Xlib frees its own locks when the process exits (a library destructor);
// a thread still inside Xlib then crashes. The threads that matter are the
// ones left behind on a server that stopped answering: they end once the
// server answers again or goes away, and WaitForXThreads lets an owner
// that is about to exit wait for that.
class XThreadToken {
 public:
  XThreadToken();
  ~XThreadToken();
  XThreadToken(XThreadToken&& other) noexcept;
  XThreadToken& operator=(XThreadToken&&) = delete;
  XThreadToken(const XThreadToken&) = delete;
  XThreadToken& operator=(const XThreadToken&) = delete;

 private:
  bool counted_ = true;
};

// Waits until no X thread of this process is left, at most `bound` on
// `clock`. Answers whether none is left.
bool WaitForXThreads(Clock& clock, std::chrono::nanoseconds bound);

class XConnection {
 public:
  // Opens `name`, or $DISPLAY when empty. The error text names the display.
  static Result<std::unique_ptr<XConnection>> Open(const std::string& name = "");
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  // The socket to the server.
  int fd() const;
  // The server went away; every later request on it is void.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  XConnection() = default;
  static void OnIOError(Display* display, void* self);

  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

// Catches the X protocol errors of the requests made on this thread while it
// lives. Our handler is installed while any trap exists in the process and
// the previous one restored after the last; errors on threads without a trap
// are ignored rather than fatal.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Syncs with the server and answers the first error code caught (0 when
  // none). Keeps trapping afterwards.
  int SyncAndGetError();
  int error_code() const { return error_code_; }

 private:
  friend int HandleXError(Display*, void*);
  Display* display_;
  int error_code_ = 0;
  XErrorTrap* previous_on_thread_;
};

}  // namespace qv::platform
