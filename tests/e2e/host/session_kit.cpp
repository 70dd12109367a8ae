#include "session_kit.h"

#include <utility>

#include "host_kit.h"
#include "rtc/peer/peer_connection.h"

namespace qv::e2e {

webrtc::PeerEnv LoopbackPeerEnv(std::shared_ptr<rtc::ice::EventLoop> loop) {
  webrtc::PeerEnv env;
  env.loop = std::move(loop);
  env.allow_loopback = true;
  env.make_surface =
      [](webrtc::RTCStack& stack,
         rtc::peer::Callbacks cb) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
    KeepToLoopback(stack.config.ice);
    auto pc = rtc::peer::PeerConnection::Create(stack.config, std::move(cb));
    if (!pc) return Fail(pc.error());
    return std::unique_ptr<rtc::peer::PeerSurface>(std::move(*pc));
  };
  return env;
}

json::Value SessionCandidateMessage(const std::string& candidate) {
  json::Value m = json::Value::object();
  m["type"] = "candidate";
  m["candidate"] = json::Parse(candidate).value();
  return m;
}

}  // namespace qv::e2e
