// Lays out RandR monitors on the X screen of $DISPLAY for the monitor
// tests (Xvfb has no xrandr tool here): one command per line on standard
// input, one answer per line once the server has done it.
//
//   set <name> <x> <y> <w> <h> <primary 0|1>  ->  "ok"   (the first one set
//                                                 takes the screen's output and
//                                                 keeps it when set again)
//   del <name>                                 ->  "ok"
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xmonitors: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(&IgnoreXError);
  const Window root = DefaultRootWindow(d);
  RROutput output = 0;
  if (XRRScreenResources* r = XRRGetScreenResources(d, root); r != nullptr) {
    if (r->noutput > 0) output = r->outputs[0];
    XRRFreeScreenResources(r);
  }
  std::string output_owner;  // the monitor holding the screen's output
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd >> name;
    if (cmd == "set") {
      int x = 0, y = 0, w = 0, h = 0, primary = 0;
      in >> x >> y >> w >> h >> primary;
      const bool with_output = output != 0 && (output_owner.empty() || output_owner == name);
      // Setting a monitor again replaces it.
      XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
      XRRMonitorInfo* info = XRRAllocateMonitor(d, with_output ? 1 : 0);
      info->name = XInternAtom(d, name.c_str(), False);
      info->primary = primary ? True : False;
      info->automatic = False;
      info->x = x;
      info->y = y;
      info->width = w;
      info->height = h;
      info->mwidth = w / 4;
      info->mheight = h / 4;
      if (with_output) info->outputs[0] = output;
      if (with_output) output_owner = name;
      XRRSetMonitor(d, root, info);
      XRRFreeMonitors(info);
    } else if (cmd == "del") {
      XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
      if (output_owner == name) output_owner.clear();
    } else {
      std::printf("error unknown command\n");
      std::fflush(stdout);
      continue;
    }
    XSync(d, False);
    std::printf("ok\n");
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
