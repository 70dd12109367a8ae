// The displays as MonitorInfo records, their identity keys, and the
// change-only "Enumerated" log line.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qv::platform {
class DisplayList;
}  // namespace qv::platform

namespace qv::video {

// One display of the monitor list the viewer gets.
struct MonitorInfo {
  int id = 0;
  std::uint32_t display_id = 0;
  std::uint64_t native_handle = 0;  // never serialised
  std::string device_name;          // "device_name" left out when empty
  std::string name;
  int width = 0;  // points
  int height = 0;
  int native_width = 0;  // pixels
  int native_height = 0;
  double scale_factor = 1.0;
  int origin_x = 0;  // pixels
  int origin_y = 0;
  bool primary = false;
  int capture_index = 0;

  // NativeHandle when set, else DisplayID when set, else the capture index's
  // low 32 bits with bit 63 set (never equal to a display id).
  std::uint64_t IdentityKey() const;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// The record as the monitor list carries it.
json::Value MonitorInfoJSON(const MonitorInfo& monitor);

// A text key of the list that ignores order, names and capture indexes.
std::string MonitorSnapshotKey(const std::vector<MonitorInfo>& monitors);

// The memory of the change-only log. Thread-safe.
class MonitorEnumerationLog {
 public:
  // True when the list's key differs from the last recorded one, and
  // records it.
  bool Changed(const std::vector<MonitorInfo>& monitors);

 private:
  std::mutex mu_;
  std::optional<std::string> last_key_;  // guarded by mu_
};

// Writes "Enumerated %d monitors: ..." when `log` says the list changed.
void LogMonitorEnumerationWith(MonitorEnumerationLog& log,
                               const std::vector<MonitorInfo>& monitors);

// The displays of `displays`, logged through `log` on change.
Result<std::vector<MonitorInfo>> EnumerateMonitorsFrom(platform::DisplayList& displays,
                                                       MonitorEnumerationLog& log);

// The displays of this machine's X display ($DISPLAY), logged through the
// process's one enumeration log.
Result<std::vector<MonitorInfo>> EnumerateMonitors();

}  // namespace qv::video
