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
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/serial_executor.h"
#include "identity/pqsession/signer.h"
#include "rtc/peer/peer_connection.h"
#include "session_stream.h"
#include "signal_client.h"
#include "webrtc/hostauth/host_auth_peer.h"

using namespace qv;

namespace {

std::string ArgValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

struct Host {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::unique_ptr<e2e::SignalClient> signal;
  std::shared_ptr<webrtc::hostauth::HostAuthPeer> peer;

  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Send(const json::Value& m) {
    if (signal) signal->Send(json::Write(m));
  }

  void HandleMessage(const std::string& text) {
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return;
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    if (type == "offer") {
      auto answer = peer->HandleOffer(text);
      if (!answer) {
        log::Printf("[E2E] offer refused: %v", answer.error());
        json::Value m = json::Value::object();
        m["type"] = "offer-refused";
        m["error"] = answer.error().Text();
        Send(m);
        return;
      }
      if (signal) signal->Send(*answer);
    } else if (type == "answer") {
      if (auto ok = peer->HandleAnswer(text); !ok) log::Printf("[E2E] answer: %v", ok.error());
    } else if (type == "candidate") {
      const json::Value* c = r.Raw("candidate");
      if (!c || !c->is_object()) return;
      if (auto ok = peer->AddICECandidate(json::Write(*c)); !ok) {
        log::Printf("[E2E] candidate refused: %v", ok.error());
      }
    } else if (type == "bye" || type == "peer-left") {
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
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
  std::thread([&host, stop_signals] {
    int received = 0;
    if (sigwait(&stop_signals, &received) == 0) host.Finish();
  }).detach();

  webrtc::Config cfg;
  cfg.media_generation = 1;
  cfg.pq = webrtc::PQConfig{
      .session_id = "e2e", .generation = 1, .operator_key = *op, .signer = *signer};
  cfg.on_ice_candidate = [&host](std::string c) {
    json::Value m = json::Value::object();
    m["type"] = "candidate";
    m["candidate"] = json::Parse(c).value();
    host.Send(m);
  };
  cfg.on_offer = [&host](std::string offer) {
    if (host.signal) host.signal->Send(offer);
  };
  cfg.encoder = [] {
    return webrtc::EncoderDescription{
        .codec = "none", .hardware_status = "unknown", .implementation = "", .profile = ""};
  };
  webrtc::PeerEnv env;
  env.loop = *loop;
  env.allow_loopback = true;
  env.make_surface =
      [](webrtc::RTCStack& stack,
         rtc::peer::Callbacks cb) -> Result<std::unique_ptr<rtc::peer::PeerSurface>> {
    // The tests run on loopback only.
    stack.config.ice.interface_filter = [](std::string_view name) { return name == "lo"; };
    stack.config.ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
    auto pc = rtc::peer::PeerConnection::Create(stack.config, std::move(cb));
    if (!pc) return Fail(pc.error());
    return std::unique_ptr<rtc::peer::PeerSurface>(std::move(*pc));
  };

  // The media session's configuration: the pre-proof one plus the stream.
  webrtc::Config media_cfg = cfg;
  std::unique_ptr<e2e::SessionStream> stream;
  if (auto opts = e2e::StreamOptionsFromArgs(argc, argv)) {
    auto s = e2e::SessionStream::Start(*opts);
    if (!s) return log::Printf("[E2E] %v", s.error()), 1;
    stream = std::move(*s);
    stream->Wire(media_cfg);
  }

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return 1;
  std::string challenge = "challenge:";
  for (unsigned char b : nonce) challenge += Sprintf("%02x", b);

  // The handler's work runs here, off the channel's task.
  SerialExecutor work("qv-e2e-hostauth");
  std::shared_ptr<webrtc::PeerConnection> media;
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
      auto attached = host.peer->AttachSession(media_cfg, env);
      if (!attached) return log::Printf("[E2E] hostauth attach: %v", attached.error());
      media = *attached;
      if (stream) stream->Attach(media.get());
      log::Print("[E2E] hostauth attached");
    });
  };

  webrtc::hostauth::HostAuthEnv hostauth_env;
  hostauth_env.peer = env;
  auto peer = webrtc::hostauth::HostAuthPeer::New(handler, cfg, std::move(hostauth_env));
  if (!peer) return log::Printf("[E2E] %v", peer.error()), 1;
  host.peer = *peer;

  auto signal = e2e::SignalClient::Connect(
      url, [&host](std::string message) { host.HandleMessage(message); },
      [&host](Error reason) {
        log::Printf("[E2E] signaling ended: %v", reason);
        host.Finish();
      });
  if (!signal) return log::Printf("[E2E] %v", signal.error()), 1;
  host.signal = std::move(*signal);
  log::Print("[E2E] signaling connected");
  {
    std::unique_lock lock(host.mu);
    host.cv.wait(lock, [&] { return host.done; });
  }
  json::Value bye = json::Value::object();
  bye["type"] = "bye";
  host.Send(bye);
  work.Close();
  host.peer->Close();
  if (stream) stream->Close();
  host.signal->Close();
  media.reset();
  host.peer.reset();
  log::Print("[E2E] host exits with 0");
  return 0;
}
