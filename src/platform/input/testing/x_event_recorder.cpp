#include "platform/input/testing/x_event_recorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/format.h"

namespace qv::xtest {

struct XEventRecorder::State {
  Display* display = nullptr;
  Window window = 0;
  int wake[2] = {-1, -1};  // a pipe that ends the reader
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ArrivedEvent> events;                   // under mu
  std::function<void(const ArrivedEvent&)> listener;  // under mu
  std::thread reader;

  void Run() {
    const int fd = ConnectionNumber(display);
    for (;;) {
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        Handle(ev);
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  void Handle(XEvent& ev) {
    ArrivedEvent a;
    a.received = std::chrono::steady_clock::now();
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        return;
      case KeyPress:
      case KeyRelease: {
        a.kind =
            ev.type == KeyPress ? ArrivedEvent::Kind::kKeyPress : ArrivedEvent::Kind::kKeyRelease;
        a.keycode = ev.xkey.keycode;
        a.state = ev.xkey.state;
        a.keysym_plain = static_cast<std::uint32_t>(XLookupKeysym(&ev.xkey, 0));
        a.keysym_shifted = static_cast<std::uint32_t>(XLookupKeysym(&ev.xkey, 1));
        KeySym sym = NoSymbol;
        char buf[16];
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        a.keysym = static_cast<std::uint32_t>(sym);
        a.x = ev.xkey.x_root;
        a.y = ev.xkey.y_root;
        a.time_ms = ev.xkey.time;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        a.kind = ev.type == ButtonPress ? ArrivedEvent::Kind::kButtonPress
                                        : ArrivedEvent::Kind::kButtonRelease;
        a.button = ev.xbutton.button;
        a.state = ev.xbutton.state;
        a.x = ev.xbutton.x_root;
        a.y = ev.xbutton.y_root;
        a.time_ms = ev.xbutton.time;
        break;
      case MotionNotify:
        a.kind = ArrivedEvent::Kind::kMotion;
        a.state = ev.xmotion.state;
        a.x = ev.xmotion.x_root;
        a.y = ev.xmotion.y_root;
        a.time_ms = ev.xmotion.time;
        break;
      default:
        return;
    }
    std::function<void(const ArrivedEvent&)> listener;
    {
      std::lock_guard lock(mu);
      events.push_back(a);
      listener = this->listener;
    }
    cv.notify_all();
    if (listener) listener(a);
  }
};

XEventRecorder::XEventRecorder(std::unique_ptr<State> state) : state_(std::move(state)) {}

XEventRecorder::~XEventRecorder() {
  if (state_->reader.joinable()) {
    const char one = 1;
    [[maybe_unused]] auto n = write(state_->wake[1], &one, 1);
    state_->reader.join();
  }
  if (state_->display) XCloseDisplay(state_->display);
  for (int fd : state_->wake) {
    if (fd >= 0) close(fd);
  }
}

Result<std::unique_ptr<XEventRecorder>> XEventRecorder::Start(const std::string& display_name) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display_name.c_str());
  if (state->display == nullptr)
    return Fail(Errorf("recorder: cannot open display %s", display_name));
  Display* d = state->display;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask;
  state->window =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                    static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, state->window);
  // Wait until mapped before focusing: focus on an unmapped window fails.
  for (;;) {
    XEvent ev;
    XWindowEvent(d, state->window, StructureNotifyMask, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, state->window, RevertToParent, CurrentTime);
  XSync(d, False);
  if (pipe(state->wake) != 0) return Fail(Error::New("recorder: pipe failed"));
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<XEventRecorder>(new XEventRecorder(std::move(state)));
}

std::vector<ArrivedEvent> XEventRecorder::WaitFor(
    const std::function<bool(const std::vector<ArrivedEvent>&)>& pred,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, timeout, [&] { return pred(state_->events); });
  return state_->events;
}

std::vector<ArrivedEvent> XEventRecorder::WaitForCount(ArrivedEvent::Kind kind, std::size_t n,
                                                       std::chrono::milliseconds timeout) {
  return WaitFor([&](const auto& events) { return CountKind(events, kind) >= n; }, timeout);
}

std::vector<ArrivedEvent> XEventRecorder::Take() {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->events, {});
}

void XEventRecorder::SetListener(std::function<void(const ArrivedEvent&)> listener) {
  std::lock_guard lock(state_->mu);
  state_->listener = std::move(listener);
}

std::vector<std::uint32_t> XEventRecorder::KeymapSnapshot() {
  // A connection of its own: the reader thread owns the recorder's.
  Display* d = XOpenDisplay(DisplayString(state_->display));
  if (d == nullptr) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<std::uint32_t> out;
  for (int i = 0; syms && i < (max - min + 1) * per; ++i)
    out.push_back(static_cast<std::uint32_t>(syms[i]));
  if (syms) XFree(syms);
  XCloseDisplay(d);
  return out;
}

std::size_t CountKind(const std::vector<ArrivedEvent>& events, ArrivedEvent::Kind kind) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

}  // namespace qv::xtest
