// What the session-level hosts share (our session peer and the
// host-authentication peer): the loopback peer environment and the relay's
// offer, answer and candidate messages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "webrtc/peer_connection.h"

namespace qv::e2e {

webrtc::PeerEnv LoopbackPeerEnv(std::shared_ptr<rtc::ice::EventLoop> loop);

// The session's trickled candidate (JSON text) as a relay message.
json::Value SessionCandidateMessage(const std::string& candidate);

// Hands a relayed "offer", "answer" or "candidate" to a session-level peer;
// the answer, or {"type":"offer-refused","error"}, leaves through `send`.
// False for any other message type.
template <class Peer>
bool RelayToSession(Peer& peer, std::string_view type, const std::string& text,
                    json::ObjectReader& message, const std::function<void(std::string)>& send) {
  if (type == "offer") {
    log::Print("[E2E] offer received");
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = peer.HandleOffer(text);
    log::Printf(
        "[E2E] offer handled in %dus",
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    if (!answer) {
      log::Printf("[E2E] offer refused: %v", answer.error());
      json::Value m = json::Value::object();
      m["type"] = "offer-refused";
      m["error"] = answer.error().Text();
      send(json::Write(m));
      return true;
    }
    send(*answer);
  } else if (type == "answer") {
    if (auto ok = peer.HandleAnswer(text); !ok) log::Printf("[E2E] answer: %v", ok.error());
  } else if (type == "candidate") {
    const json::Value* c = message.Raw("candidate");
    if (!c || !c->is_object()) return true;
    if (auto ok = peer.AddICECandidate(json::Write(*c)); !ok) {
      log::Printf("[E2E] candidate refused: %v", ok.error());
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace qv::e2e
