#include "platform/capture/x11_display_list.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/format.h"
#include "core/log.h"
#include "platform/capture/capture_backend.h"
#include "platform/capture/x11_connection.h"
#include "platform/capture/x11_interrupter.h"

namespace qv::platform {

Result<std::vector<NativeMonitor>> ListRandRMonitors(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return Fail(Error::New("the X server has no RandR 1.5 monitors"));
  }
  XErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (trap.SyncAndGetError() != 0 || monitors == nullptr) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (count == 0 && trap.error_code() == 0) return std::vector<NativeMonitor>{};
    return Fail(Error::New(Sprintf("RandR monitor query failed (X error %d)", trap.error_code())));
  }
  std::vector<NativeMonitor> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    NativeMonitor record;
    record.id = i;
    record.display_id = m.noutput > 0 ? static_cast<std::uint32_t>(m.outputs[0])
                                      : static_cast<std::uint32_t>(m.name);
    if (char* name = XGetAtomName(display, m.name); name != nullptr) {
      record.name = ClipMonitorName(name);
      XFree(name);
    }
    if (record.name.empty()) {
      record.name = m.primary ? "Built-in Display" : Sprintf("Display %d", i + 1);
    }
    record.width = record.native_width = m.width;
    record.height = record.native_height = m.height;
    record.scale_factor = 1.0;
    record.origin_x = m.x;
    record.origin_y = m.y;
    record.primary = m.primary != 0;
    out.push_back(std::move(record));
  }
  XRRFreeMonitors(monitors);
  if (trap.SyncAndGetError() != 0) {
    return Fail(Error::New(Sprintf("RandR monitor query failed (X error %d)", trap.error_code())));
  }
  return out;
}

namespace {

// One query, shared by the caller and the thread that runs it.
struct Query {
  XInterrupter interrupter;
  DoneSignal done;
  // Written by the query thread before `done` closes.
  int rc = -1;
  std::string error;
  std::vector<NativeMonitor> monitors;
};

void RunQuery(const std::string& display_name, Query& query) {
  BlockSigpipeOnThisThread();
  auto connection = XConnection::Open(display_name);
  if (!connection) {
    query.error = "screen_capture_content_error: " + connection.error().Text();
    return;
  }
  if (!query.interrupter.Arm((*connection)->fd())) {
    query.error = "screen_capture_timeout: the display query was given up";
    return;
  }
  auto monitors = ListRandRMonitors((*connection)->display());
  if (!monitors) {
    query.error = "screen_capture_content_error: " + monitors.error().Text();
  } else if ((*connection)->lost()) {
    query.error = "screen_capture_content_error: the X server closed the connection";
  } else if (monitors->empty()) {
    query.error = "no_displays: ScreenCaptureKit returned no displays";
  } else {
    query.monitors = std::move(*monitors);
    query.rc = 0;
  }
}

}  // namespace

X11DisplayList::X11DisplayList(std::string display_name, std::chrono::milliseconds timeout)
    : display_name_(std::move(display_name)), timeout_(timeout) {}

int X11DisplayList::Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) {
  auto query = std::make_shared<Query>();
  std::thread thread;
  try {
    thread = std::thread([query, name = display_name_, token = XThreadToken()] {
      RunQuery(name, *query);
      query->done.Close();
    });
  } catch (const std::system_error&) {
    WriteErrorText(error, "screen_capture_content_error: could not start the display query");
    return -1;
  }
  if (!query->done.WaitFor(RealClock(), timeout_)) {
    log::Printf("[CAPTURE] X server did not answer the display query within %d ms",
                timeout_.count());
    query->interrupter.Interrupt();
    thread.detach();
    WriteErrorText(error,
                   "screen_capture_timeout: ScreenCaptureKit did not return shareable content");
    return -1;
  }
  thread.join();
  if (query->rc != 0) {
    WriteErrorText(error, query->error);
    return -1;
  }
  out = std::move(query->monitors);
  return 0;
}

}  // namespace qv::platform
