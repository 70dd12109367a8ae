// The RandR monitors of an X screen as native display records: scale 1.0
// (points equal pixels), display id from the monitor's first RandR output
// (the monitor's name atom for a monitor without outputs), name from the
// monitor's name atom. Each call opens its own connection, so it is
// thread-safe.
//
// Xlib waits for a server's answer without a limit, so the query runs on a
// thread of its own and the caller waits at most `timeout` for it: a
// server that stops answering gives "screen_capture_timeout" instead of a
// caller blocked for good. The query left behind has its connection shut
// down and ends as soon as it can (a connection that is still being opened
// ends when the server answers or goes away).
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/capture/display_list.h"

typedef struct _XDisplay Display;

namespace qv::platform {

// The monitors of `display`'s default screen in RandR's order.
Result<std::vector<NativeMonitor>> ListRandRMonitors(Display* display);

class X11DisplayList final : public DisplayList {
 public:
  // `display_name` empty means $DISPLAY.
  explicit X11DisplayList(std::string display_name = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // DisplayList:
  int Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) override;

 private:
  const std::string display_name_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace qv::platform
