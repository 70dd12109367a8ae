// The state of one X11Pasteboard, shared by its owner side
// (x11_pasteboard_serve.cpp: answering conversion requests, INCR out) and
// its thread, reader side and Pasteboard calls (x11_pasteboard.cpp).
// Internal to the package.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture/x11_connection.h"
#include "platform/clipboard/x11_pasteboard.h"

namespace qv::platform {

namespace x11clip {

using Steady = std::chrono::steady_clock;

// What we put on the clipboard: the text and the extra target names that
// go with it.
struct OwnContent {
  std::string text;
  std::vector<std::string> markers;
  bool concealed = false;
};

// One incremental transfer we serve.
struct OutgoingIncr {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  bool finished = false;  // the closing zero-length piece was written
  Steady::time_point deadline;
};

}  // namespace x11clip

struct X11Pasteboard::State {
  using Steady = x11clip::Steady;
  using OwnContent = x11clip::OwnContent;
  using OutgoingIncr = x11clip::OutgoingIncr;
  X11PasteboardOptions options;
  std::unique_ptr<XConnection> conn;
  Display* dpy = nullptr;
  Window window = None;
  int xfixes_event_base = 0;
  int event_fd = -1;

  Atom clipboard = None, targets = None, timestamp = None, utf8 = None, plain_utf8 = None,
       incr = None, property = None, atom_pair = None, multiple = None;

  std::atomic<std::int64_t> count{0};
  std::atomic<bool> running{true};

  std::mutex mu;  // guards the command queue, stop and the listener
  std::deque<std::function<void()>> commands;
  bool stop = false;
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t listener_id = 0;

  // Thread-only state.
  std::optional<OwnContent> own;
  Time own_time = CurrentTime;  // the time of our last owner change
  std::vector<OutgoingIncr> outgoing;
  std::optional<std::int64_t> targets_count;  // count at which `cached_targets` was read
  std::vector<std::string> cached_targets;
  bool targets_known = false;
  std::thread thread;

  ~State() {
    if (event_fd >= 0) close(event_fd);
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(event_fd, &one, sizeof one);
  }

  // Runs fn on the thread and returns its result; `fallback` when the
  // thread has ended.
  template <class T>
  T Call(std::function<T()> fn, T fallback) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mu);
      if (stop || !running.load()) return fallback;
      commands.push_back([task] { (*task)(); });
    }
    Wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return fallback;  // the thread ended before running it
    }
  }

  Atom Intern(std::string_view name) { return XInternAtom(dpy, std::string(name).c_str(), False); }
  std::string AtomName(Atom a) {
    if (a == None) return "";
    XErrorTrap trap(dpy);
    char* name = XGetAtomName(dpy, a);
    if (name == nullptr) return "";
    std::string out(name);
    XFree(name);
    return out;
  }

  void Run();
  void Dispatch(XEvent& ev);
  void NotifyListener();
  // Reads events until one satisfies pred (returned) or the deadline passes;
  // every other event is dispatched as usual meanwhile.
  std::optional<XEvent> WaitEvent(const std::function<bool(const XEvent&)>& pred,
                                  Steady::time_point deadline);
  std::optional<Time> ServerTime();
  bool TakeOwnership(OwnContent content);
  void ServeRequest(const XSelectionRequestEvent& req);
  bool ServeTarget(Window requestor, Atom target, Atom property);
  void ContinueIncr(Window requestor, Atom property);
  void DropExpired();

  // Reading from another owner.
  bool OtherOwner() { return XGetSelectionOwner(dpy, clipboard) != None; }
  // The owner's targets; nullopt when it refused to list them. `failed`:
  // it did not answer in time.
  std::optional<std::vector<std::string>> Targets(bool* failed = nullptr);
  // kReadText with the bytes and their type, kReadNoText when refused or of
  // another type, kReadFailed on a timeout.
  int Convert(Atom target, std::size_t limit, std::string& out, Atom& type, bool& truncated);
  int ReadOther(std::string& out, bool& truncated, std::size_t limit);
};

}  // namespace qv::platform
