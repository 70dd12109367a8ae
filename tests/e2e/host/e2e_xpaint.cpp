// Paints rectangles on the X screen of $DISPLAY for the stream tests: one
// command per line on standard input, one answer per line on standard
// output once the server has done it (XSync).
//
//   fill <x> <y> <w> <h> <rrggbb>   ->  "done <wall-clock ms, 3 decimals>"
//   noise <x> <y> <w> <h> <seed>   ->  "done <ms>" (random pixels)
//   size                            ->  "size <w> <h>"
//   pointer <x> <y>                 ->  "done <ms>" (the pointer moved there)
//
// The answer's time is taken after XSync returned, so it is when the screen
// changed, as the glass-to-glass measurement needs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "xpaint: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "fill") {
      int x = 0, y = 0, w = 0, h = 0;
      std::string hex;
      in >> x >> y >> w >> h >> hex;
      XSetForeground(d, gc, std::strtoul(hex.c_str(), nullptr, 16) & 0xFFFFFF);
      XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSync(d, False);
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      std::printf("done %.3f\n", ms);
    } else if (cmd == "noise") {
      // Incompressible content for the shaped-link benchmark.
      int x = 0, y = 0, w = 0, h = 0;
      unsigned seed = 1;
      in >> x >> y >> w >> h >> seed;
      if (w > 0 && h > 0) {
        std::vector<char> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        for (auto& p : pixels) {
          seed = seed * 1103515245u + 12345u;
          p = static_cast<char>(seed >> 16);
        }
        XImage* image =
            XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, pixels.data(),
                         static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        if (image != nullptr) {
          XPutImage(d, root, gc, image, 0, 0, x, y, static_cast<unsigned>(w),
                    static_cast<unsigned>(h));
          image->data = nullptr;  // the vector owns it
          XDestroyImage(image);
        }
      }
      XSync(d, False);
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      std::printf("done %.3f\n", ms);
    } else if (cmd == "pointer") {
      // The capture draws the cursor into the frames: tests that read the
      // picture keep it away from where they look.
      int x = 0, y = 0;
      in >> x >> y;
      XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
      XSync(d, False);
      const double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      std::printf("done %.3f\n", ms);
    } else if (cmd == "size") {
      std::printf("size %d %d\n", DisplayWidth(d, DefaultScreen(d)),
                  DisplayHeight(d, DefaultScreen(d)));
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}
