#include <X11/Xatom.h>

#include <algorithm>

#include "platform/clipboard/x11_pasteboard_state.h"

namespace qv::platform {

void X11Pasteboard::State::ServeRequest(const XSelectionRequestEvent& req) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.time = req.time;
  reply.xselection.property = None;
  // Obsolete requestors name no property: the target stands in for it.
  const Atom property = req.property == None ? req.target : req.property;
  XErrorTrap trap(dpy);
  if (req.selection == clipboard && own && req.owner == window) {
    if (req.target == multiple) {
      // Each pair of (target, property) is served in turn; a refused one
      // gets None in its property slot.
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, req.requestor, property, 0, 1024, False, atom_pair, &type,
                             &format, &n, &after, &data) == Success &&
          type == atom_pair && format == 32 && data != nullptr) {
        auto* pairs = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i + 1 < n; i += 2) {
          if (!ServeTarget(req.requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = None;
        }
        XChangeProperty(dpy, req.requestor, property, atom_pair, 32, PropModeReplace, data,
                        static_cast<int>(n));
        reply.xselection.property = property;
      }
      if (data != nullptr) XFree(data);
    } else if (ServeTarget(req.requestor, req.target, property)) {
      reply.xselection.property = property;
    }
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

bool X11Pasteboard::State::ServeTarget(Window requestor, Atom target, Atom property) {
  if (target == targets) {
    std::vector<Atom> list = {targets, timestamp, multiple, utf8, plain_utf8};
    for (const auto& m : own->markers) list.push_back(Intern(m));
    XChangeProperty(dpy, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == timestamp) {
    long t = static_cast<long>(own_time);
    XChangeProperty(dpy, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
    return true;
  }
  if (target == utf8 || target == plain_utf8) {
    auto data = std::make_shared<const std::string>(own->text);
    const std::size_t max_request =
        static_cast<std::size_t>(XExtendedMaxRequestSize(dpy) > 0 ? XExtendedMaxRequestSize(dpy)
                                                                  : XMaxRequestSize(dpy)) *
            4 -
        256;
    if (data->size() <= std::min(options.incr_threshold, max_request)) {
      XChangeProperty(dpy, requestor, property, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return true;
    }
    // Large text: announce its size as INCR, then hand a piece over each
    // time the requestor deletes the property.
    XSelectInput(dpy, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    std::erase_if(outgoing, [&](const OutgoingIncr& t) {
      return t.requestor == requestor && t.property == property;
    });
    outgoing.push_back({.requestor = requestor,
                        .property = property,
                        .type = target,
                        .data = std::move(data),
                        .offset = 0,
                        .finished = false,
                        .deadline = Steady::now() + options.serve_timeout});
    return true;
  }
  for (const auto& m : own->markers) {
    if (target != Intern(m)) continue;
    const std::string value = m == kPasswordManagerHint ? "secret" : "";
    XChangeProperty(dpy, requestor, property, target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
    return true;
  }
  return false;
}

void X11Pasteboard::State::ContinueIncr(Window requestor, Atom property) {
  auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const OutgoingIncr& t) {
    return t.requestor == requestor && t.property == property;
  });
  if (it == outgoing.end()) return;
  if (it->finished) {
    // The requestor took the closing piece.
    outgoing.erase(it);
    return;
  }
  const std::size_t n = std::min(options.incr_chunk, it->data->size() - it->offset);
  XErrorTrap trap(dpy);
  XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                  static_cast<int>(n));
  it->offset += n;
  if (n == 0) it->finished = true;
  it->deadline = Steady::now() + options.serve_timeout;
  XFlush(dpy);
}

void X11Pasteboard::State::DropExpired() {
  const auto now = Steady::now();
  std::erase_if(outgoing, [&](const OutgoingIncr& t) { return t.deadline <= now; });
}

}  // namespace qv::platform
