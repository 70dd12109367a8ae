#include "platform/permissions/x11_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <mutex>

#include "platform/capture/x11_connection.h"

namespace qv::platform {
namespace {

// One pixel of the root window: what a capture needs the server to allow.
bool RootReadable(Display* display) {
  XErrorTrap trap(display);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool read = image != nullptr && trap.SyncAndGetError() == 0;
  if (image != nullptr) XDestroyImage(image);
  return read;
}

class X11Permissions final : public Permissions {
 public:
  explicit X11Permissions(std::string display_name) : display_name_(std::move(display_name)) {}

  PermissionState Read() override {
    auto conn = XConnection::Open(display_name_);
    std::lock_guard lock(mu_);
    // A display that cannot be reached refuses nothing: it is gone (a
    // crashed or restarting server), which the capture reports on its own.
    // Its grants are what it last said, all of them before it said any.
    if (!conn) return last_;
    Display* display = (*conn)->display();
    PermissionState state;
    state.screen_capture = RootReadable(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    state.accessibility = !(*conn)->lost() && XTestQueryExtension(display, &event_base, &error_base,
                                                                  &major, &minor) == True;
    if (!(*conn)->lost()) last_ = state;
    return state;
  }

 private:
  const std::string display_name_;
  std::mutex mu_;
  PermissionState last_{.screen_capture = true, .accessibility = true};  // guarded by mu_
};

}  // namespace

std::unique_ptr<Permissions> NewX11Permissions(std::string display_name) {
  return std::make_unique<X11Permissions>(std::move(display_name));
}

}  // namespace qv::platform
