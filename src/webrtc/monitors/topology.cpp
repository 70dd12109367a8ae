#include "webrtc/monitors/topology.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace qv::webrtc {

std::string MonitorTopologyKey(std::vector<video::MonitorInfo> monitors) {
  std::sort(monitors.begin(), monitors.end(),
            [](const video::MonitorInfo& a, const video::MonitorInfo& b) { return a.id < b.id; });
  std::string key;
  for (const auto& m : monitors) {
    key += Sprintf("%d:%d:%s:%d:%d:%dx%d:%.4f:%dx%d;", m.id, m.IdentityKey(), m.device_name,
                   m.origin_x, m.origin_y, m.native_width, m.native_height, m.scale_factor, m.width,
                   m.height);
  }
  return key;
}

json::Value MonitorsListMessage(int focused_id, const std::vector<video::MonitorInfo>& monitors) {
  json::Value list = json::Value::array();
  for (const auto& m : monitors) {
    json::Value e = json::Value::object();
    e["display_id"] = m.display_id;
    e["height"] = m.height;
    e["id"] = m.id;
    e["name"] = m.name;
    e["native_height"] = m.native_height;
    e["native_width"] = m.native_width;
    e["origin_x"] = m.origin_x;
    e["origin_y"] = m.origin_y;
    e["primary"] = m.primary;
    e["scale_factor"] = m.scale_factor;
    e["width"] = m.width;
    list.push_back(std::move(e));
  }
  json::Value msg = json::Value::object();
  msg["focused_id"] = focused_id;
  msg["monitors"] = std::move(list);
  msg["type"] = "monitors_list";
  return msg;
}

const video::MonitorInfo* StartMonitor(const std::vector<video::MonitorInfo>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

const video::MonitorInfo* FindMonitor(const std::vector<video::MonitorInfo>& monitors, int id) {
  for (const auto& m : monitors) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

namespace {
bool Newer(std::uint32_t s, std::uint32_t last) { return static_cast<std::int32_t>(s - last) > 0; }
}  // namespace

bool AppliedMoveSeqs::Accepts(int monitor, std::uint32_t seq) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(monitor);
  return it == last_.end() || Newer(seq, it->second);
}

void AppliedMoveSeqs::Record(int monitor, std::uint32_t seq) {
  std::lock_guard lock(mu_);
  auto [it, added] = last_.try_emplace(monitor, seq);
  if (!added && Newer(seq, it->second)) it->second = seq;
}

std::uint32_t AppliedMoveSeqs::Last(int monitor) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(monitor);
  return it == last_.end() ? 0 : it->second;
}

}  // namespace qv::webrtc
