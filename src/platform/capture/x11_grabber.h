// Reads one RandR monitor of an X screen: XShm grabs of the monitor's
// rectangle, the cursor from XFixes, and XDamage to tell whether anything
// inside the rectangle changed since the last grab (without DAMAGE, a hash
// of each grab decides). Glue only; the frame store and the worker live in
// the capture session. Used by one thread at a time, on its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/capture/x11_connection.h"

typedef struct _XImage XImage;

namespace qv::platform {

class X11Grabber {
 public:
  enum class Change { kNone, kNewFrame };

  // Tracks the monitor at `monitor_index` of RandR's list. Errors are
  // "code: detail" texts of the start (monitor_not_found,
  // capture_session_failed, out_of_memory).
  static Result<std::unique_ptr<X11Grabber>> Create(XConnection& connection, int monitor_index);
  ~X11Grabber();
  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  // Looks for changes and grabs when the monitor's content changed; kNewFrame
  // when the screen or the cursor changed since the last call. An error means
  // the capture cannot go on: the server is gone, the monitor was removed, or
  // the X server refused the grab.
  Result<Change> Step();

  // The last grab with alpha set to opaque and the cursor composited, into
  // `dst` of exactly 4 × width × height bytes. When `dst` holds the frame
  // composed by the previous call (same size), only what changed since is
  // written: the damaged rectangles and where the cursor was and is.
  void ComposeInto(std::span<std::uint8_t> dst);

  // Events Xlib has already read off the socket and not yet handed out:
  // a wait on the socket alone would not see them.
  bool HasQueuedEvents() const;

  int width() const { return width_; }
  int height() const { return height_; }
  bool has_damage() const { return damage_ != 0; }

 private:
  explicit X11Grabber(XConnection& connection);
  Result<void> Init(int monitor_index);
  Result<void> AllocateImage(int width, int height);
  void ReleaseImage();
  // Re-reads the tracked monitor; errors when it is gone.
  Result<void> CheckMonitor();
  Result<bool> Grab();
  void PollEvents(bool& damaged, bool& topology);
  // Takes the damage; true when some of it lies on the monitor, whose parts
  // (monitor coordinates) are added to `dirty_`.
  bool DamageTouchesMonitor();
  // Reads only the dirty rectangles into the image when they are small;
  // false when the whole monitor should be grabbed instead.
  Result<bool> GrabDirty();
  void ReadCursor(bool& changed);

  XConnection& connection_;
  unsigned long root_ = 0;
  unsigned long monitor_name_ = 0;  // RandR monitor name atom
  int x_ = 0;
  int y_ = 0;
  int width_ = 0;
  int height_ = 0;

  XImage* image_ = nullptr;
  struct Shm;
  std::unique_ptr<Shm> shm_;

  unsigned long damage_ = 0;
  unsigned long damage_region_ = 0;
  int damage_event_base_ = 0;
  int randr_event_base_ = 0;
  bool first_ = true;
  bool pending_damage_ = true;
  struct Rect {
    int x, y, w, h;
  };
  std::vector<Rect> dirty_;  // damage on the monitor not yet composed
  bool compose_all_ = true;  // the next compose writes the whole frame
  Rect composed_cursor_{};   // where the last compose put the cursor
  std::uint64_t last_hash_ = 0;
  std::chrono::steady_clock::time_point next_topology_check_{};

  bool cursor_visible_ = false;
  unsigned long cursor_serial_ = 0;
  int cursor_x_ = 0;  // top-left corner in root coordinates
  int cursor_y_ = 0;
  int cursor_width_ = 0;
  int cursor_height_ = 0;
  std::vector<std::uint32_t> cursor_argb_;
};

}  // namespace qv::platform
