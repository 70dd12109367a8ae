#include "platform/clipboard/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "platform/capture/x11_connection.h"
#include "platform/clipboard/x11_pasteboard_state.h"

namespace qv::platform {

using Steady = x11clip::Steady;
using x11clip::OwnContent;

X11Pasteboard::X11Pasteboard(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<X11Pasteboard>> X11Pasteboard::Open(const std::string& display,
                                                           X11PasteboardOptions options) {
  auto conn = XConnection::Open(display);
  if (!conn) return Fail(conn.error());
  auto s = std::make_shared<State>();
  s->options = options;
  s->conn = std::move(*conn);
  s->dpy = s->conn->display();
  int error_base = 0;
  if (!XFixesQueryExtension(s->dpy, &s->xfixes_event_base, &error_base)) {
    return Fail(Error::New("clipboard: the X server has no XFixes"));
  }
  s->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->event_fd < 0) return Fail(Error::New("clipboard: eventfd failed"));
  Display* d = s->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = PropertyChangeMask;
  s->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  s->clipboard = s->Intern("CLIPBOARD");
  s->targets = s->Intern("TARGETS");
  s->timestamp = s->Intern("TIMESTAMP");
  s->utf8 = s->Intern("UTF8_STRING");
  s->plain_utf8 = s->Intern("text/plain;charset=utf-8");
  s->incr = s->Intern("INCR");
  s->property = s->Intern("QV_CLIPBOARD_IN");
  s->atom_pair = s->Intern("ATOM_PAIR");
  s->multiple = s->Intern("MULTIPLE");
  XFixesSelectSelectionInput(d, s->window, s->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(d);
  // The count starts above zero so that a caller's "nothing seen yet"
  // never equals it.
  s->count.store(1);
  s->thread = std::thread([s] { s->Run(); });
  return std::unique_ptr<X11Pasteboard>(new X11Pasteboard(std::move(s)));
}

X11Pasteboard::~X11Pasteboard() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->listeners.clear();
  }
  state_->Wake();
  if (state_->thread.joinable()) state_->thread.join();
}

void X11Pasteboard::State::Run() {
  pthread_setname_np(pthread_self(), "qv-clipboard-x");
  XErrorTrap thread_trap(dpy);  // stray errors (a vanished requestor) are not fatal
  while (!conn->lost()) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      Dispatch(ev);
    }
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard lock(mu);
      if (stop) break;
      todo.swap(commands);
    }
    for (auto& fn : todo) fn();
    if (!todo.empty()) continue;  // their replies may already be queued
    DropExpired();
    // Sleep until an event, a command, or the next serving deadline.
    int timeout_ms = -1;
    if (!outgoing.empty()) {
      auto next = outgoing.front().deadline;
      for (const auto& t : outgoing) next = std::min(next, t.deadline);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Steady::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long>(left + 1, 0, 60000));
    }
    XFlush(dpy);
    if (XPending(dpy) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {event_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] auto r = read(event_fd, &n, sizeof n);
    }
  }
  running.store(false);
  // Callers still queued get their fallback through the broken promise.
  std::lock_guard lock(mu);
  commands.clear();
}

void X11Pasteboard::State::NotifyListener() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, fn] : listeners) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn();
}

void X11Pasteboard::State::Dispatch(XEvent& ev) {
  if (ev.type == xfixes_event_base + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (n.selection != clipboard) return;
    // Only our writes make our window the owner, and they count
    // themselves; a clearing of ours is known by its time.
    const bool ours = n.subtype == XFixesSetSelectionOwnerNotify &&
                      (n.owner == window || (n.owner == None && n.selection_timestamp == own_time));
    if (n.owner != window) own.reset();
    if (ours) return;
    count.fetch_add(1);
    NotifyListener();
    return;
  }
  switch (ev.type) {
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard) own.reset();
      break;
    case SelectionRequest:
      ServeRequest(ev.xselectionrequest);
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete && ev.xproperty.window != window) {
        ContinueIncr(ev.xproperty.window, ev.xproperty.atom);
      }
      break;
    case DestroyNotify:
      std::erase_if(outgoing,
                    [&](const OutgoingIncr& t) { return t.requestor == ev.xdestroywindow.window; });
      break;
    default:
      break;
  }
}

std::optional<XEvent> X11Pasteboard::State::WaitEvent(
    const std::function<bool(const XEvent&)>& pred, Steady::time_point deadline) {
  XFlush(dpy);
  while (!conn->lost()) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (pred(ev)) return ev;
      Dispatch(ev);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Time> X11Pasteboard::State::ServerTime() {
  // A zero-length append to a property of our own window brings a
  // PropertyNotify stamped with the server's time.
  const Atom stamp = Intern("QV_CLIPBOARD_TIME");
  XChangeProperty(dpy, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  auto ev = WaitEvent(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window &&
               e.xproperty.atom == stamp;
      },
      Steady::now() + options.reply_timeout);
  if (!ev) return std::nullopt;
  return ev->xproperty.time;
}

bool X11Pasteboard::State::TakeOwnership(OwnContent content) {
  auto t = ServerTime();
  if (!t) return false;
  own_time = *t;
  XSetSelectionOwner(dpy, clipboard, window, *t);
  if (XGetSelectionOwner(dpy, clipboard) != window) {
    own.reset();
    return false;
  }
  own = std::move(content);
  // Our own notification is recognised by its time and not counted again.
  count.fetch_add(1);
  return true;
}

std::optional<std::vector<std::string>> X11Pasteboard::State::Targets(bool* failed) {
  if (failed != nullptr) *failed = false;
  const std::int64_t now_count = count.load();
  if (targets_count && *targets_count == now_count) {
    if (!targets_known) return std::nullopt;
    return cached_targets;
  }
  std::string bytes;
  Atom type = None;
  bool truncated = false;
  const int r = Convert(targets, 64 * 1024, bytes, type, truncated);
  if (r == kReadFailed) {
    if (failed != nullptr) *failed = true;
    return std::nullopt;  // not cached: the next call asks again
  }
  targets_count = now_count;
  targets_known = r == kReadText && type == XA_ATOM;
  cached_targets.clear();
  if (!targets_known) return std::nullopt;
  const auto* atoms = reinterpret_cast<const Atom*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size() / sizeof(Atom); ++i) {
    cached_targets.push_back(AtomName(atoms[i]));
  }
  return cached_targets;
}

int X11Pasteboard::State::Convert(Atom target, std::size_t limit, std::string& out, Atom& type,
                                  bool& truncated) {
  out.clear();
  truncated = false;
  XErrorTrap trap(dpy);
  XDeleteProperty(dpy, window, property);
  XConvertSelection(dpy, clipboard, target, property, window, CurrentTime);
  // A change of owner ends the wait at once: the one asked will not
  // answer any more (the notice is still counted).
  bool owner_changed = false;
  auto owner_change = [&](const XEvent& e) {
    if (e.type != xfixes_event_base + XFixesSelectionNotify) return false;
    owner_changed = true;
    return true;
  };
  auto ev = WaitEvent(
      [&](const XEvent& e) {
        return owner_change(e) || (e.type == SelectionNotify && e.xselection.requestor == window &&
                                   e.xselection.selection == clipboard);
      },
      Steady::now() + options.reply_timeout);
  if (!ev) return kReadFailed;
  if (owner_changed) {
    Dispatch(*ev);
    return kReadFailed;
  }
  if (ev->xselection.property == None) return kReadNoText;

  // Reads the property whole (deleting it), keeping at most limit + 1 bytes
  // so that more than the limit shows as truncated.
  auto read_property = [&](std::string& chunk, Atom& got_type, int& got_format) -> bool {
    chunk.clear();
    unsigned long offset = 0;
    for (;;) {
      unsigned char* data = nullptr;
      unsigned long n = 0, after = 0;
      const long want = static_cast<long>((limit + 8) / 4 + 1);
      if (XGetWindowProperty(dpy, window, property, static_cast<long>(offset), want, False,
                             AnyPropertyType, &got_type, &got_format, &n, &after,
                             &data) != Success) {
        return false;
      }
      const std::size_t unit = got_format == 32 ? sizeof(long) : got_format / 8;
      if (data != nullptr) {
        chunk.append(reinterpret_cast<const char*>(data), n * unit);
        XFree(data);
      }
      if (after == 0 || chunk.size() > limit) break;
      offset += n * unit / 4;
    }
    XDeleteProperty(dpy, window, property);
    XFlush(dpy);
    return true;
  };

  int format = 0;
  std::string chunk;
  if (!read_property(chunk, type, format)) return kReadFailed;
  if (type != incr) {
    out = std::move(chunk);
  } else {
    // Incremental: every new value of the property is the next piece, a
    // zero-length one ends it. An owner that vanishes ends it at once; one
    // that stops delivering runs into the deadline.
    type = None;
    for (;;) {
      auto next = WaitEvent(
          [&](const XEvent& e) {
            return owner_change(e) ||
                   (e.type == PropertyNotify && e.xproperty.window == window &&
                    e.xproperty.atom == property && e.xproperty.state == PropertyNewValue);
          },
          Steady::now() + options.reply_timeout);
      if (!next) return kReadFailed;
      if (owner_changed) {
        Dispatch(*next);
        return kReadFailed;
      }
      Atom piece_type = None;
      if (!read_property(chunk, piece_type, format)) return kReadFailed;
      if (chunk.empty()) break;
      type = piece_type;
      out += chunk;
      if (out.size() > limit) break;  // the rest is abandoned
    }
  }
  if (out.size() > limit) {
    out.resize(limit);
    truncated = true;
  }
  return kReadText;
}

int X11Pasteboard::State::ReadOther(std::string& out, bool& truncated, std::size_t limit) {
  bool failed = false;
  auto list = Targets(&failed);
  if (failed) return kReadFailed;  // an owner that does not answer is not asked twice
  const Atom string_atom = XA_STRING;
  Atom want = utf8;
  if (list) {
    auto has = [&](std::string_view name) {
      return std::find(list->begin(), list->end(), name) != list->end();
    };
    if (has("UTF8_STRING")) {
      want = utf8;
    } else if (has("text/plain;charset=utf-8")) {
      want = plain_utf8;
    } else if (has("STRING")) {
      want = string_atom;
    } else {
      return kReadNoText;
    }
  }
  Atom type = None;
  std::string bytes;
  const int r = Convert(want, limit, bytes, type, truncated);
  if (r != kReadText) return r;
  // An owner answering with another type than asked for offers no text we
  // can trust to be what it says.
  if (type != want) return kReadNoText;
  if (want == string_atom) {
    // ISO 8859-1 to UTF-8.
    std::string utf;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        utf.push_back(static_cast<char>(c));
      } else {
        utf.push_back(static_cast<char>(0xC0 | (c >> 6)));
        utf.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    if (utf.size() > limit) {
      utf.resize(limit);
      truncated = true;
    }
    bytes = std::move(utf);
  }
  out = std::move(bytes);
  return kReadText;
}

// Pasteboard:

std::int64_t X11Pasteboard::ChangeCount() {
  if (!state_->running.load()) return -1;
  return state_->count.load();
}

int X11Pasteboard::ClearIfUnchanged(std::int64_t expected) {
  auto* s = state_.get();
  return s->Call<int>(
      [s, expected]() -> int {
        if (s->count.load() != expected) return 0;
        auto t = s->ServerTime();
        if (!t) return 0;
        s->own_time = *t;
        XSetSelectionOwner(s->dpy, s->clipboard, None, *t);
        s->own.reset();
        s->count.fetch_add(1);
        XFlush(s->dpy);
        return 1;
      },
      0);
}

int X11Pasteboard::HasContent() {
  auto* s = state_.get();
  return s->Call<int>(
      [s]() -> int {
        if (s->own) return 1;
        if (!s->OtherOwner()) return 0;
        auto list = s->Targets();
        // An owner that does not list its targets still holds something.
        return !list || !list->empty() ? 1 : 0;
      },
      0);
}

int X11Pasteboard::HasPrivate() { return HasType(kPrivateType); }

int X11Pasteboard::HasType(std::string_view type) {
  auto* s = state_.get();
  std::string name(type);
  return s->Call<int>(
      [s, name]() -> int {
        if (s->own) {
          const auto& m = s->own->markers;
          return std::find(m.begin(), m.end(), name) != m.end() || name == "UTF8_STRING" ||
                         name == "text/plain;charset=utf-8"
                     ? 1
                     : 0;
        }
        if (!s->OtherOwner()) return 0;
        auto list = s->Targets();
        return list && std::find(list->begin(), list->end(), name) != list->end() ? 1 : 0;
      },
      0);
}

int X11Pasteboard::ReadText(std::string& out, bool& truncated, std::size_t limit) {
  auto* s = state_.get();
  struct Read {
    int result = kReadFailed;
    std::string text;
    bool truncated = false;
  };
  Read r = s->Call<Read>(
      [s, limit]() -> Read {
        Read r;
        if (s->own) {
          r.result = kReadText;
          r.truncated = s->own->text.size() > limit;
          r.text = s->own->text.substr(0, limit);
          return r;
        }
        if (!s->OtherOwner()) {
          r.result = kReadNoText;
          return r;
        }
        r.result = s->ReadOther(r.text, r.truncated, limit);
        return r;
      },
      Read{});
  out = std::move(r.text);
  truncated = r.truncated;
  return r.result;
}

std::int64_t X11Pasteboard::WriteConcealed(std::string_view utf8) {
  if (!ValidUtf8(utf8)) return kWriteInvalidUtf8;
  auto* s = state_.get();
  OwnContent content{.text = std::string(utf8),
                     .markers = {std::string(kConcealedType), std::string(kTransientType),
                                 std::string(kPrivateType), std::string(kPasswordManagerHint)},
                     .concealed = true};
  return s->Call<std::int64_t>(
      [s, content]() -> std::int64_t {
        if (!s->TakeOwnership(content)) return kWriteRefused;
        return s->count.load();
      },
      kWriteNoPasteboard);
}

int X11Pasteboard::WriteText(std::string_view utf8, bool& marker_failed) {
  marker_failed = false;
  if (!ValidUtf8(utf8)) return kWriteInvalidUtf8;
  auto* s = state_.get();
  OwnContent content{.text = std::string(utf8), .markers = {std::string(kTransientType)}};
  return s->Call<int>(
      [s, content]() -> int { return s->TakeOwnership(content) ? kWriteOk : kWriteRefused; },
      kWriteNoPasteboard);
}

std::uint64_t X11Pasteboard::AddChangeListener(std::function<void()> listener) {
  std::lock_guard lock(state_->mu);
  state_->listeners[++state_->listener_id] = std::move(listener);
  return state_->listener_id;
}

void X11Pasteboard::RemoveChangeListener(std::uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->listeners.erase(id);
}

}  // namespace qv::platform
