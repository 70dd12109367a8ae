// The host-authentication peer against the test viewer: the peer admits one
// application-only offer, carries the sealed "hostauth" channel, sends a
// challenge once the viewer's certificate is checked, and on the matching
// proof ("proof:" + the challenge) marks the proof verified and attaches the
// media session, whose stream (with --stream) the viewer's re-offer brings.
//
//   qv_e2e_hostauth_host --signal <url> --client-key <operator SPKI, base64url>
//                        [--stream [--fps n] [--bitrate bps]]
//
// Log lines for the test: "[E2E] hostauth ready", "[E2E] hostauth challenge
// sent", "[E2E] hostauth verified", "[E2E] hostauth attached", "[E2E] hostauth
// ended reason=<reason>". Relay messages: offer (a refusal is answered with
// {"type":"offer-refused","error"}), answer, candidate, bye and peer-left.
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/serial_executor.h"
#include "host_kit.h"
#include "identity/pqsession/signer.h"
#include "rtc/peer/peer_connection.h"
#include "session/session.h"
#include "session_kit.h"
#include "session_stream.h"
#include "signal_client.h"
#include "webrtc/hostauth/host_auth_peer.h"

using namespace qv;

namespace {

using e2e::ArgValue;

struct Host {
  // Shared with the stop-signal thread, which can outlive main.
  const std::shared_ptr<e2e::ExitLatch> exit = std::make_shared<e2e::ExitLatch>();
  std::unique_ptr<e2e::SignalClient> signal;
  std::shared_ptr<webrtc::hostauth::HostAuthPeer> peer;

  void Finish() { exit->Finish(0); }
  void Send(const json::Value& m) {
    if (signal) signal->Send(json::Write(m));
  }

  void HandleMessage(const std::string& text) {
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return;
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    const auto send = [this](std::string m) {
      if (signal) signal->Send(m);
    };
    if (e2e::RelayToSession(*peer, type, text, r, send)) return;
    if (type == "bye" || type == "peer-left") {
      Finish();
    }
  }
};

// The signaling side's part: a challenge, the proof checked, the attach.
class Handler final : public webrtc::hostauth::HostAuthHandler {
 public:
  std::function<void()> ready;
  std::function<void(std::string)> message;
  void HostAuthEnded(std::string reason) override {
    log::Printf("[E2E] hostauth ended reason=%s", reason);
  }
  void HostAuthMessage(std::string bytes) override {
    if (message) message(std::move(bytes));
  }
  void HostAuthReady(std::string, std::string) override {
    log::Print("[E2E] hostauth ready");
    if (ready) ready();
  }
};

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();

  const std::string url = ArgValue(argc, argv, "--signal");
  const std::string client_key = ArgValue(argc, argv, "--client-key");
  if (url.empty() || client_key.empty()) {
    std::fprintf(stderr, "usage: %s --signal <url> --client-key <spki> [--stream]\n", argv[0]);
    return 2;
  }
  auto op = pqsession::P256OperatorKey::FromClientKey(client_key);
  if (!op) return log::Printf("[E2E] operator key: %v", op.error()), 2;
  auto signer = pqsession::NewEphemeralSigner();
  if (!signer) return 1;
  auto loop = rtc::ice::EventLoop::Create();
  if (!loop) return log::Printf("[E2E] %v", loop.error()), 1;

  Host host;
  e2e::WatchStopSignals(host.exit);

  webrtc::Config cfg;
  cfg.media_generation = 1;
  cfg.pq = webrtc::PQConfig{
      .session_id = "e2e", .generation = 1, .operator_key = *op, .signer = *signer};
  cfg.on_ice_candidate = [&host](std::string c) { host.Send(e2e::SessionCandidateMessage(c)); };
  cfg.on_offer = [&host](std::string offer) {
    if (host.signal) host.signal->Send(offer);
  };
  webrtc::PeerEnv env = e2e::LoopbackPeerEnv(*loop);

  // The media session: the pre-proof peer's settings plus the stream.
  session::Options media_options;
  media_options.media_generation = cfg.media_generation;
  media_options.pq = *cfg.pq;
  media_options.screen = e2e::ScreenOptionsFromArgs(argc, argv);
  session::Callbacks media_callbacks;
  media_callbacks.on_ice_candidate = cfg.on_ice_candidate;
  media_callbacks.on_offer = cfg.on_offer;
  auto media = session::Session::New(std::move(media_options), std::move(media_callbacks));
  if (!media) return log::Printf("[E2E] %v", media.error()), 1;

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return 1;
  std::string challenge = "challenge:";
  for (unsigned char b : nonce) challenge += Sprintf("%02x", b);

  // The handler's work runs here, off the channel's task.
  SerialExecutor work("qv-e2e-hostauth");
  auto handler = std::make_shared<Handler>();
  handler->ready = [&] {
    work.Post([&] {
      if (auto ok = host.peer->SendHostAuth(challenge); !ok) {
        log::Printf("[E2E] hostauth challenge: %v", ok.error());
        return;
      }
      log::Print("[E2E] hostauth challenge sent");
    });
  };
  handler->message = [&](std::string proof) {
    work.Post([&, proof = std::move(proof)] {
      if (proof != "proof:" + challenge.substr(10)) {
        log::Print("[E2E] hostauth proof mismatch");
        return;
      }
      if (!host.peer->MarkVerified()) return log::Print("[E2E] hostauth not verified");
      log::Print("[E2E] hostauth verified");
      if (auto attached = (*media)->Attach(*host.peer, env); !attached) {
        return log::Printf("[E2E] hostauth attach: %v", attached.error());
      }
      log::Print("[E2E] hostauth attached");
    });
  };

  webrtc::hostauth::HostAuthEnv hostauth_env;
  hostauth_env.peer = env;
  auto peer = webrtc::hostauth::HostAuthPeer::New(handler, cfg, std::move(hostauth_env));
  if (!peer) return log::Printf("[E2E] %v", peer.error()), 1;
  host.peer = *peer;

  auto signal = e2e::ConnectRelay(
      url, [&host](std::string message) { host.HandleMessage(message); }, host.exit);
  if (!signal) return 1;
  host.signal = std::move(*signal);
  log::Print("[E2E] signaling connected");
  host.exit->Wait();
  json::Value bye = json::Value::object();
  bye["type"] = "bye";
  host.Send(bye);
  work.Close();
  host.peer->Close();
  host.signal->Close();
  // The host-authentication peer holds the media peer: it goes first.
  host.peer.reset();
  (*media)->Close();
  log::Print("[E2E] host exits with 0");
  return 0;
}
