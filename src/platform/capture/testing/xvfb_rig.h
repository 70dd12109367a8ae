// A private X server for tests: starts Xvfb on a display number it picks
// itself (-displayfd), waits until it accepts connections, lays out RandR
// monitors, draws known content on the root window and moves the pointer.
// Used by the capture tests and by later end-to-end tests.
//
// Xvfb is required: when it is missing, Start fails with a message that
// names the package, and the test fails rather than skipping. One thread at
// a time; the rig's own X connection is separate from any under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/child_process.h"

typedef struct _XDisplay Display;

namespace qv::xvfb {

inline constexpr const char* kXvfbPath = "/usr/bin/Xvfb";

struct RigMonitor {
  std::string name;  // RandR monitor name, e.g. "QV-LEFT"
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

class XvfbServer {
 public:
  // A 24-bit screen of width × height. Waits at most `timeout` for the
  // server to accept connections: a start (xkbcomp included) took over ten
  // seconds beside a build with sixteen tests at once under the sanitizer.
  // `extra_args` go to Xvfb after the rig's own (e.g. "-extension", "XTEST"
  // leaves that extension out).
  static Result<std::unique_ptr<XvfbServer>> Start(
      int width, int height, std::chrono::milliseconds timeout = std::chrono::seconds(60),
      std::vector<std::string> extra_args = {});
  ~XvfbServer();  // kills the server and reaps it
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display_name() const { return display_name_; }
  pid_t pid() const { return pid_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The rig's own connection (valid until Kill).
  Display* display() const { return display_; }

  // Replaces the monitor layout: the first monitor takes over Xvfb's own
  // output (so the server's automatic monitor disappears), the others have
  // no output. An empty list restores the automatic monitor.
  Result<void> SetMonitors(const std::vector<RigMonitor>& monitors);
  // Removes one monitor made by SetMonitors.
  Result<void> RemoveMonitor(const std::string& name);

  // Fills a rectangle of the root window with 0xRRGGBB and waits until the
  // server has drawn it.
  Result<void> FillRect(int x, int y, int width, int height, std::uint32_t rgb);
  // Draws `rgb` (0xRRGGBB per pixel, rows of `width`) at (x, y) of the root
  // window and waits until the server has drawn it.
  Result<void> PutRGB(int x, int y, int width, int height, std::span<const std::uint32_t> rgb);
  // Moves the pointer to (x, y) of the screen.
  Result<void> WarpPointer(int x, int y);

  // Freezes the server (SIGSTOP), as a hung server: it keeps its
  // connections and answers nothing. Returns once the process has stopped.
  Result<void> Pause();
  // Lets a paused server run again (SIGCONT).
  Result<void> Resume();

  // Kills the server now (SIGKILL) and reaps it, as if it had crashed.
  void Kill();

 private:
  XvfbServer() = default;

  pid_t pid_ = -1;
  std::unique_ptr<test::ChildProcess> child_;
  std::string display_name_;
  int width_ = 0;
  int height_ = 0;
  Display* display_ = nullptr;
  bool paused_ = false;
  std::vector<std::string> made_;  // monitors made by SetMonitors
};

// The 0xRRGGBB colour as a BGRA pixel of a captured frame (opaque).
inline std::uint32_t OpaqueBGRA(std::uint32_t rgb) { return 0xFF000000u | (rgb & 0xFFFFFFu); }

// Number of System V shared-memory segments created by process `pid` that
// still exist (from /proc/sysvipc/shm); -1 when the file cannot be read.
int CountShmSegmentsOf(pid_t pid);

// Number of System V shared-memory segments this process has attached
// (from /proc/self/maps); -1 when the file cannot be read.
int CountAttachedShmSegments();

}  // namespace qv::xvfb
