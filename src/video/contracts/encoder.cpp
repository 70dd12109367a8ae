#include "video/contracts/encoder.h"

#include <nlohmann/json.hpp>

namespace qv::video {

json::Value H264PrepareStatsJSON(const H264PrepareStats& s) {
  json::Value v = json::Value::object();
  v["prepared"] = s.prepared;
  v["pendingFirstRealIdr"] = s.pending_first_real_idr;
  v["primingInputs"] = s.priming_inputs;
  v["primingOutputs"] = s.priming_outputs;
  v["primingBytes"] = s.priming_bytes;
  v["resetVerified"] = s.reset_verified;
  v["spsObserved"] = s.sps_observed;
  v["sps"] = SPSProfileLevelJSON(s.sps);
  v["firstRealIdrObserved"] = s.first_real_idr_observed;
  v["firstRealIdrInput"] = s.first_real_idr_input;
  return v;
}

}  // namespace qv::video
