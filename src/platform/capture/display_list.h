// The native display listing: one record per display in the order the
// capture backend numbers them (the capture index), with sizes in points
// and pixels, scale, origin and the primary flag.
//
// X11 (x11_display_list.h) lists RandR monitors; FakeDisplayList
// (fake_capture_backend.h) plays scripted topologies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::platform {

struct NativeMonitor {
  std::int32_t id = 0;           // position in the list
  std::uint32_t display_id = 0;  // platform display id (RandR output on X11)
  std::string name;              // UTF-8, at most kMaxMonitorName bytes
  std::int32_t width = 0;        // points
  std::int32_t height = 0;
  std::int32_t native_width = 0;  // pixels
  std::int32_t native_height = 0;
  double scale_factor = 1.0;
  std::int32_t origin_x = 0;  // pixels
  std::int32_t origin_y = 0;
  bool primary = false;

  friend bool operator==(const NativeMonitor&, const NativeMonitor&) = default;
};

inline constexpr std::size_t kMaxMonitorName = 255;

// `name` cut to at most kMaxMonitorName bytes without splitting a UTF-8
// character.
std::string ClipMonitorName(std::string name);

// Thread-safe; every call asks the platform afresh.
class DisplayList {
 public:
  virtual ~DisplayList() = default;

  // 0 with the records, or -1 with "code: detail" in `error`
  // (screen_capture_timeout, screen_capture_content_error, no_displays).
  virtual int Enumerate(std::vector<NativeMonitor>& out, std::span<char> error) = 0;
};

}  // namespace qv::platform
