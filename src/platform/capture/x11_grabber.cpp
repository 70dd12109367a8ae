#include "platform/capture/x11_grabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "platform/capture/cursor_blend.h"

namespace qv::platform {

namespace {

// Monitors are re-read at least this often even without a RandR event, so
// a removal the server does not announce is still noticed.
constexpr auto kTopologyInterval = std::chrono::milliseconds(500);
// A monitor above 1 GiB of pixels is refused rather than allocated.
constexpr std::int64_t kMaxFrameBytes = std::int64_t{1} << 30;

std::uint64_t HashFrame(const std::uint8_t* data, std::size_t size) {
  // Four independent lanes keep the multiply chain off the critical path.
  std::uint64_t h[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                        0x27D4EB2F165667C5u};
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, data + i + 8 * k, 8);
      h[k] = (h[k] ^ w) * 0x100000001B3u;
    }
  }
  for (; i < size; ++i) h[0] = (h[0] ^ data[i]) * 0x100000001B3u;
  return h[0] ^ (h[1] << 1) ^ (h[2] << 2) ^ (h[3] << 3);
}

}  // namespace

struct X11Grabber::Shm {
  XShmSegmentInfo info{};
  bool attached = false;
};

X11Grabber::X11Grabber(XConnection& connection) : connection_(connection) {}

Result<std::unique_ptr<X11Grabber>> X11Grabber::Create(XConnection& connection, int monitor_index) {
  std::unique_ptr<X11Grabber> grabber(new X11Grabber(connection));
  if (auto ok = grabber->Init(monitor_index); !ok) return Fail(ok.error());
  return grabber;
}

Result<void> X11Grabber::Init(int monitor_index) {
  Display* display = connection_.display();
  root_ = DefaultRootWindow(display);
  if (!XShmQueryExtension(display)) {
    return Fail(Error::New("capture_session_failed: the X server has no MIT-SHM extension"));
  }
  int fixes_event = 0;
  int fixes_error = 0;
  if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) {
    return Fail(Error::New("capture_session_failed: the X server has no XFIXES extension"));
  }
  int fixes_major = 0;
  int fixes_minor = 0;
  XFixesQueryVersion(display, &fixes_major, &fixes_minor);
  int randr_error = 0;
  if (!XRRQueryExtension(display, &randr_event_base_, &randr_error)) {
    return Fail(Error::New("capture_session_failed: the X server has no RandR extension"));
  }

  XErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root_, True, &count);
  if (monitors == nullptr || monitor_index < 0 || monitor_index >= count) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return Fail(Error::New("monitor_not_found: the selected display is not capturable"));
  }
  const XRRMonitorInfo& m = monitors[monitor_index];
  monitor_name_ = m.name;
  x_ = m.x;
  y_ = m.y;
  const int width = m.width;
  const int height = m.height;
  XRRFreeMonitors(monitors);
  if (auto ok = AllocateImage(width, height); !ok) return ok;

  XRRSelectInput(display, root_,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  int damage_error = 0;
  if (XDamageQueryExtension(display, &damage_event_base_, &damage_error)) {
    damage_ = XDamageCreate(display, root_, XDamageReportNonEmpty);
    damage_region_ = XFixesCreateRegion(display, nullptr, 0);
  }
  if (trap.SyncAndGetError() != 0) {
    // DAMAGE refused: fall back to hashing each grab.
    damage_ = 0;
    damage_region_ = 0;
  }
  next_topology_check_ = std::chrono::steady_clock::now() + kTopologyInterval;
  return {};
}

Result<void> X11Grabber::AllocateImage(int width, int height) {
  ReleaseImage();
  Display* display = connection_.display();
  if (width <= 0 || height <= 0 || std::int64_t{4} * width * height > kMaxFrameBytes) {
    return Fail(
        Error::New(Sprintf("capture_session_failed: unusable monitor size %dx%d", width, height)));
  }
  auto shm = std::make_unique<Shm>();
  const int screen = DefaultScreen(display);
  XImage* image = XShmCreateImage(
      display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
      ZPixmap, nullptr, &shm->info, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image == nullptr) {
    return Fail(Error::New("out_of_memory: could not allocate the capture frame buffer"));
  }
  if (image->bits_per_pixel != 32 || image->red_mask != 0xFF0000 || image->green_mask != 0xFF00 ||
      image->blue_mask != 0xFF || image->byte_order != LSBFirst) {
    const std::string text =
        Sprintf("capture_session_failed: unsupported X pixel format (depth %d, %d bits per pixel)",
                image->depth, image->bits_per_pixel);
    XDestroyImage(image);
    return Fail(Error::New(text));
  }
  const std::int64_t bytes = std::int64_t{image->bytes_per_line} * image->height;
  shm->info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(bytes), IPC_CREAT | 0600);
  if (shm->info.shmid < 0) {
    XDestroyImage(image);
    return Fail(Error::New("out_of_memory: could not allocate the capture frame buffer"));
  }
  void* addr = shmat(shm->info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(shm->info.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return Fail(Error::New("out_of_memory: could not allocate the capture frame buffer"));
  }
  shm->info.shmaddr = image->data = static_cast<char*>(addr);
  shm->info.readOnly = False;
  XErrorTrap trap(display);
  const bool attached = XShmAttach(display, &shm->info) != 0;
  const int error = trap.SyncAndGetError();
  // Marked for removal at once: the segment goes away with the last detach,
  // even when this process or the server dies.
  shmctl(shm->info.shmid, IPC_RMID, nullptr);
  if (!attached || error != 0 || connection_.lost()) {
    shmdt(addr);
    image->data = nullptr;
    XDestroyImage(image);
    return Fail(Error::New("capture_session_failed: the X server could not attach shared memory"));
  }
  shm->attached = true;
  image_ = image;
  shm_ = std::move(shm);
  width_ = width;
  height_ = height;
  return {};
}

void X11Grabber::ReleaseImage() {
  if (shm_ != nullptr) {
    Display* display = connection_.display();
    if (shm_->attached && !connection_.lost()) {
      XErrorTrap trap(display);
      XShmDetach(display, &shm_->info);
      trap.SyncAndGetError();
    }
    shmdt(shm_->info.shmaddr);
    shm_.reset();
  }
  if (image_ != nullptr) {
    image_->data = nullptr;  // the segment is not heap memory
    XDestroyImage(image_);
    image_ = nullptr;
  }
}

X11Grabber::~X11Grabber() {
  Display* display = connection_.display();
  if (!connection_.lost()) {
    XErrorTrap trap(display);
    if (damage_ != 0) XDamageDestroy(display, damage_);
    if (damage_region_ != 0) XFixesDestroyRegion(display, damage_region_);
    trap.SyncAndGetError();
  }
  ReleaseImage();
}

bool X11Grabber::HasQueuedEvents() const {
  return !connection_.lost() && XEventsQueued(connection_.display(), QueuedAlready) > 0;
}

void X11Grabber::PollEvents(bool& damaged, bool& topology) {
  Display* display = connection_.display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (damage_ != 0 && event.type == damage_event_base_ + XDamageNotify) {
      damaged = true;
    } else if (event.type == randr_event_base_ + RRScreenChangeNotify ||
               event.type == randr_event_base_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      topology = true;
    }
  }
}

bool X11Grabber::DamageTouchesMonitor() {
  Display* display = connection_.display();
  XDamageSubtract(display, damage_, None, damage_region_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(display, damage_region_, &count);
  bool touches = false;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects[i];
    const int x0 = std::max<int>(r.x, x_);
    const int y0 = std::max<int>(r.y, y_);
    const int x1 = std::min<int>(r.x + r.width, x_ + width_);
    const int y1 = std::min<int>(r.y + r.height, y_ + height_);
    if (x0 >= x1 || y0 >= y1) continue;
    touches = true;
    dirty_.push_back({x0 - x_, y0 - y_, x1 - x0, y1 - y0});
  }
  if (rects != nullptr) XFree(rects);
  return touches;
}

Result<void> X11Grabber::CheckMonitor() {
  Display* display = connection_.display();
  XErrorTrap trap(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root_, True, &count);
  if (trap.SyncAndGetError() != 0 || connection_.lost()) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return Fail(Error::New("the X server closed the connection"));
  }
  const XRRMonitorInfo* found = nullptr;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].name == monitor_name_) found = &monitors[i];
  }
  if (found == nullptr) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return Fail(Error::New("the captured display was removed"));
  }
  const int x = found->x;
  const int y = found->y;
  const int width = found->width;
  const int height = found->height;
  XRRFreeMonitors(monitors);
  if (x != x_ || y != y_ || width != width_ || height != height_) {
    x_ = x;
    y_ = y;
    if (auto ok = AllocateImage(width, height); !ok) return ok;
    pending_damage_ = true;  // a moved or resized monitor is always a new frame
  }
  return {};
}

Result<bool> X11Grabber::GrabDirty() {
  // Small changes (typing, a blinking caret) are read rectangle by
  // rectangle over the socket; anything larger is one shared-memory grab.
  constexpr std::size_t kMaxRects = 16;
  std::int64_t area = 0;
  for (const Rect& r : dirty_) area += std::int64_t{r.w} * r.h;
  if (dirty_.empty() || dirty_.size() > kMaxRects || area * 64 > std::int64_t{width_} * height_) {
    return false;
  }
  Display* display = connection_.display();
  XErrorTrap trap(display);
  for (const Rect& r : dirty_) {
    if (XGetSubImage(display, root_, x_ + r.x, y_ + r.y, static_cast<unsigned>(r.w),
                     static_cast<unsigned>(r.h), AllPlanes, ZPixmap, image_, r.x, r.y) == nullptr) {
      break;
    }
  }
  if (trap.SyncAndGetError() != 0 || connection_.lost()) {
    if (connection_.lost()) return Fail(Error::New("the X server closed the connection"));
    return false;  // the whole grab sorts it out
  }
  return true;
}

Result<bool> X11Grabber::Grab() {
  Display* display = connection_.display();
  XErrorTrap trap(display);
  const bool ok = XShmGetImage(display, root_, image_, x_, y_, AllPlanes) != 0;
  if (!ok || trap.SyncAndGetError() != 0) {
    if (connection_.lost()) return Fail(Error::New("the X server closed the connection"));
    return false;
  }
  return true;
}

void X11Grabber::ReadCursor(bool& changed) {
  Display* display = connection_.display();
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (cursor == nullptr) {
    changed = changed || cursor_visible_;
    cursor_visible_ = false;
    return;
  }
  const int x = cursor->x - cursor->xhot;
  const int y = cursor->y - cursor->yhot;
  if (!cursor_visible_ || cursor->cursor_serial != cursor_serial_ || x != cursor_x_ ||
      y != cursor_y_) {
    const bool moved_inside =
        x < x_ + width_ && x + cursor->width > x_ && y < y_ + height_ && y + cursor->height > y_;
    const bool was_inside = cursor_visible_ && cursor_x_ < x_ + width_ &&
                            cursor_x_ + cursor_width_ > x_ && cursor_y_ < y_ + height_ &&
                            cursor_y_ + cursor_height_ > y_;
    changed = changed || moved_inside || was_inside;
    if (!cursor_visible_ || cursor->cursor_serial != cursor_serial_) {
      const std::size_t n = std::size_t{cursor->width} * cursor->height;
      cursor_argb_.resize(n);
      // XFixes hands out one pixel per unsigned long; only the low 32 bits count.
      for (std::size_t i = 0; i < n; ++i) {
        cursor_argb_[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
      }
      cursor_serial_ = cursor->cursor_serial;
      cursor_width_ = cursor->width;
      cursor_height_ = cursor->height;
    }
    cursor_x_ = x;
    cursor_y_ = y;
    cursor_visible_ = true;
  }
  XFree(cursor);
}

Result<X11Grabber::Change> X11Grabber::Step() {
  if (connection_.lost()) return Fail(Error::New("the X server closed the connection"));
  bool damaged = false;
  bool topology = false;
  PollEvents(damaged, topology);
  if (connection_.lost()) return Fail(Error::New("the X server closed the connection"));
  const auto now = std::chrono::steady_clock::now();
  if (topology || now >= next_topology_check_) {
    next_topology_check_ = now + kTopologyInterval;
    if (auto ok = CheckMonitor(); !ok) return Fail(ok.error());
  }
  bool grab = first_ || pending_damage_ || damage_ == 0;
  if (damaged && DamageTouchesMonitor()) grab = true;
  bool changed = false;
  if (grab && !first_ && !pending_damage_ && damage_ != 0) {
    auto partial = GrabDirty();
    if (!partial) return Fail(partial.error());
    if (*partial) {
      grab = false;
      changed = true;
    }
  }
  if (grab) {
    compose_all_ = true;
    auto grabbed = Grab();
    if (!grabbed) return Fail(grabbed.error());
    if (!*grabbed) {
      // Usually the screen shrank under the monitor: re-read it and retry once.
      if (auto ok = CheckMonitor(); !ok) return Fail(ok.error());
      grabbed = Grab();
      if (!grabbed) return Fail(grabbed.error());
      if (!*grabbed) return Fail(Error::New("the X server refused the screen grab"));
    }
    if (damage_ == 0) {
      const std::uint64_t hash = HashFrame(reinterpret_cast<const std::uint8_t*>(image_->data),
                                           std::size_t{4} * width_ * height_);
      changed = first_ || hash != last_hash_;
      last_hash_ = hash;
    } else {
      changed = true;
    }
    first_ = false;
    pending_damage_ = false;
  }
  ReadCursor(changed);
  if (connection_.lost()) return Fail(Error::New("the X server closed the connection"));
  return changed ? Change::kNewFrame : Change::kNone;
}

void X11Grabber::ComposeInto(std::span<std::uint8_t> dst) {
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(width_);
  if (dst.size() != row * static_cast<std::size_t>(height_) || image_ == nullptr) return;
  auto copy = [&](const Rect& r) {
    const int x0 = std::max(0, r.x);
    const int y0 = std::max(0, r.y);
    const int x1 = std::min(width_, r.x + r.w);
    const int y1 = std::min(height_, r.y + r.h);
    for (int y = y0; y < y1; ++y) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(
          image_->data + std::size_t{static_cast<std::size_t>(image_->bytes_per_line)} * y);
      auto* out = reinterpret_cast<std::uint32_t*>(dst.data() + row * static_cast<std::size_t>(y));
      // The X server leaves the pad byte undefined; frames are opaque.
      for (int x = x0; x < x1; ++x) out[x] = src[x] | 0xFF000000u;
    }
  };
  const Rect cursor{cursor_x_ - x_, cursor_y_ - y_, cursor_width_, cursor_height_};
  if (compose_all_) {
    copy({0, 0, width_, height_});
  } else {
    // The cursor is blended once over fresh pixels: where it was and where
    // it goes are copied again from the grab before it is drawn.
    for (const Rect& r : dirty_) copy(r);
    copy(composed_cursor_);
    if (cursor_visible_) copy(cursor);
  }
  dirty_.clear();
  compose_all_ = false;
  composed_cursor_ = {};
  if (cursor_visible_) {
    BlendCursor(dst, width_, height_, CursorImage{cursor_width_, cursor_height_, cursor_argb_},
                cursor.x, cursor.y);
    composed_cursor_ = cursor;
  }
}

}  // namespace qv::platform
