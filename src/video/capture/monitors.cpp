#include "video/capture/monitors.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/log.h"
#include "platform/capture/capture_backend.h"
#include "platform/capture/display_list.h"
#include "platform/capture/factory.h"

namespace qv::video {

std::uint64_t MonitorInfo::IdentityKey() const {
  if (native_handle != 0) return native_handle;
  if (display_id != 0) return display_id;
  return std::uint64_t{static_cast<std::uint32_t>(capture_index)} | (std::uint64_t{1} << 63);
}

json::Value MonitorInfoJSON(const MonitorInfo& m) {
  json::Value v = json::Value::object();
  v["id"] = m.id;
  v["display_id"] = m.display_id;
  json::PutIfNotEmpty(v, "device_name", m.device_name);
  v["name"] = m.name;
  v["width"] = m.width;
  v["height"] = m.height;
  v["native_width"] = m.native_width;
  v["native_height"] = m.native_height;
  v["scale_factor"] = m.scale_factor;
  v["origin_x"] = m.origin_x;
  v["origin_y"] = m.origin_y;
  v["primary"] = m.primary;
  v["capture_index"] = m.capture_index;
  return v;
}

std::string MonitorSnapshotKey(const std::vector<MonitorInfo>& monitors) {
  std::vector<MonitorInfo> sorted = monitors;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MonitorInfo& a, const MonitorInfo& b) { return a.id < b.id; });
  std::string key;
  for (const MonitorInfo& m : sorted) {
    key += Sprintf("%d:%d:%s:%d:%d:%dx%d:%.4f:%dx%d:%t;", m.id, m.IdentityKey(), m.device_name,
                   m.origin_x, m.origin_y, m.native_width, m.native_height, m.scale_factor, m.width,
                   m.height, m.primary);
  }
  return key;
}

bool MonitorEnumerationLog::Changed(const std::vector<MonitorInfo>& monitors) {
  std::string key = MonitorSnapshotKey(monitors);
  std::lock_guard lock(mu_);
  if (last_key_ && *last_key_ == key) return false;
  last_key_ = std::move(key);
  return true;
}

void LogMonitorEnumerationWith(MonitorEnumerationLog& log,
                               const std::vector<MonitorInfo>& monitors) {
  if (!log.Changed(monitors)) return;
  std::string items;
  for (const MonitorInfo& m : monitors) {
    if (!items.empty()) items += "; ";
    items +=
        Sprintf("%d:%s device=%s origin=%d,%d logical=%dx%d native=%dx%d scale=%.1f primary=%v",
                m.id, m.name, m.device_name, m.origin_x, m.origin_y, m.width, m.height,
                m.native_width, m.native_height, m.scale_factor, m.primary);
  }
  log::Printf("Enumerated %d monitors: %s", monitors.size(), items);
}

Result<std::vector<MonitorInfo>> EnumerateMonitorsFrom(platform::DisplayList& displays,
                                                       MonitorEnumerationLog& log) {
  std::array<char, platform::kErrorBufferSize> error{};
  std::vector<platform::NativeMonitor> records;
  if (displays.Enumerate(records, error) != 0) {
    const std::string text = platform::ReadErrorText(error);
    if (text.empty()) return Fail(Error::New("failed to enumerate monitors"));
    return Fail(Error::New(Sprintf("failed to enumerate monitors: %s", text)));
  }
  if (records.empty()) return std::vector<MonitorInfo>{};
  std::vector<MonitorInfo> monitors;
  monitors.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const platform::NativeMonitor& r = records[i];
    MonitorInfo m;
    m.id = r.id;
    m.display_id = r.display_id;
    m.name = r.name.substr(0, r.name.find('\0'));
    m.width = r.width;
    m.height = r.height;
    m.native_width = r.native_width;
    m.native_height = r.native_height;
    m.scale_factor = r.scale_factor;
    m.origin_x = r.origin_x;
    m.origin_y = r.origin_y;
    m.primary = r.primary;
    m.capture_index = static_cast<int>(i);
    monitors.push_back(std::move(m));
  }
  LogMonitorEnumerationWith(log, monitors);
  return monitors;
}

Result<std::vector<MonitorInfo>> EnumerateMonitors() {
  static MonitorEnumerationLog* process_log = new MonitorEnumerationLog();
  const auto displays = platform::NewSystemDisplayList();
  return EnumerateMonitorsFrom(*displays, *process_log);
}

}  // namespace qv::video
