// The peer's picture of the host's displays: the topology key that tells a
// real change from a reordering or a rename, the "monitors_list" message,
// the monitor a peer starts on, and the per-monitor record of applied
// pointer-move sequence numbers. Pure functions and one leaf-locked record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "video/capture/monitors.h"

namespace qv::webrtc {

// "%d:%d:%s:%d:%d:%dx%d:%.4f:%dx%d;" per monitor sorted by id (id, identity
// key, device name, origin, native size, scale, logical size); names and
// primary flags are not part of it. Empty for no monitor.
std::string MonitorTopologyKey(std::vector<video::MonitorInfo> monitors);

// {"focused_id", "monitors": [...], "type": "monitors_list"}.
json::Value MonitorsListMessage(int focused_id, const std::vector<video::MonitorInfo>& monitors);

// The monitor a peer starts on: the first with the primary flag, else the
// first; none for an empty list.
const video::MonitorInfo* StartMonitor(const std::vector<video::MonitorInfo>& monitors);
const video::MonitorInfo* FindMonitor(const std::vector<video::MonitorInfo>& monitors, int id);

// Last applied pointer-move sequence per monitor, compared in serial-number
// arithmetic (s is newer than L when s - L as a signed 32-bit number is
// above 0). Thread-safe; its lock is a leaf.
class AppliedMoveSeqs {
 public:
  bool Accepts(int monitor, std::uint32_t seq) const;
  void Record(int monitor, std::uint32_t seq);
  std::uint32_t Last(int monitor) const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::uint32_t> last_;  // guarded by mu_
};

}  // namespace qv::webrtc
