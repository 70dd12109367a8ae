#include "webrtc/monitors/ceiling_target.h"

#include <mutex>

namespace qv::webrtc {

std::vector<std::pair<int, icepolicy::StreamRate>> MonitorCeilingTarget::Monitors() {
  std::vector<std::pair<int, icepolicy::StreamRate>> out;
  for (int id : service_.StreamIds()) {
    auto s = service_.Stream(id);
    if (!s) continue;
    std::lock_guard lock(s->mu);
    if (!s->active) continue;
    out.emplace_back(id, icepolicy::StreamRate{.bps = s->quality.bitrate,
                                               .requested_bps = s->path_requested_bps});
  }
  return out;
}

Result<void> MonitorCeilingTarget::ApplyMonitor(int monitor_id, std::int64_t bps) {
  auto s = service_.Stream(monitor_id);
  if (!s) return Fail(Error::New("no stream"));
  StreamQuality q;
  {
    std::lock_guard lock(s->mu);
    if (!s->active) return Fail(Error::New("stream inactive"));
    q = s->quality;
  }
  // The request stays what the stream's owner asked for; only the applied
  // rate follows the ceiling.
  return service_.ApplyMonitorQuality(monitor_id, bps, q.fps, q.scale,
                                      /*update_requested=*/false);
}

}  // namespace qv::webrtc
