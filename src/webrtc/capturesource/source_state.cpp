#include "webrtc/capturesource/source_state.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace qv::webrtc::capturesource {

bool IsCaptureSourceKind(std::string_view text) {
  return text == "console" || text == "service" || text == "session";
}

SourceStates ComputeSourceStates(std::string_view effective, const SourceFlags& flags,
                                 const CaptureSourceFacts& facts, bool console_offered) {
  SourceStates s;
  const bool disconnected = facts.Disconnected();
  if (disconnected) {
    s.service = "disconnected";
  } else if (!flags.service_unavailable) {
    s.service = effective == "service" && flags.failing ? "no_frames" : "ok";
  } else {
    s.service = flags.service_busy ? "busy" : "unavailable";
  }

  if (disconnected) {
    s.session = "disconnected";
  } else if (facts.locked) {
    s.session = "locked";
  } else if (facts.known && facts.protocol == 0 && facts.other_active_remote) {
    s.session = "other_session_active";
  } else if (effective == "session" && flags.failing) {
    s.session = "no_frames";
  } else {
    s.session = "ok";
  }

  if (facts.known && facts.protocol != 0) s.service_view = "rdp";

  if (console_offered) {
    if (!facts.admin) {
      s.console = "admin_required";
    } else if (facts.console_known) {
      s.console = effective == "console" && flags.failing ? "no_frames" : "ok";
    } else {
      s.console = "unavailable";
    }
    if (facts.console_known) {
      if (!facts.console_user.empty()) {
        s.console_view = "console_user";
        s.console_user = facts.console_user;
      } else {
        s.console_view = "console_logon";
      }
    }
    s.console_other_user = facts.console_other_user;
  }
  return s;
}

std::string CaptureSourceStateMessage(std::string_view active, const SourceStates& states) {
  json::Value v = json::Value::object();
  v["type"] = "capture_source_state";
  v["active"] = active;
  v["service"] = states.service;
  v["session"] = states.session;
  json::PutIfNotEmpty(v, "console", states.console);
  json::PutIfNotEmpty(v, "service_view", states.service_view);
  json::PutIfNotEmpty(v, "service_user", states.service_user);
  json::PutIfNotEmpty(v, "console_view", states.console_view);
  json::PutIfNotEmpty(v, "console_user", states.console_user);
  json::PutIfTrue(v, "console_other_user", states.console_other_user);
  return json::Write(v);
}

std::string CaptureSourceResultMessage(const CaptureSourceResult& result) {
  json::Value v = json::Value::object();
  v["type"] = "capture_source_result";
  v["request_id"] = result.request_id;
  v["source"] = result.source;
  v["accepted"] = result.accepted;
  v["restart_media"] = result.restart_media;
  json::PutIfNotEmpty(v, "error", result.error);
  return json::Write(v);
}

std::string CaptureSourceRetargetMessage(std::string_view phase) {
  json::Value v = json::Value::object();
  v["type"] = "capture_source_retarget";
  v["source"] = "console";
  v["phase"] = phase;
  return json::Write(v);
}

}  // namespace qv::webrtc::capturesource
