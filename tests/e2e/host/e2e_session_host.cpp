// The host side of the session tests: our session peer (post-quantum gate,
// sealed channels, channel admission and control dispatch) answering the
// test viewer through the dev service's relay.
//
//   qv_e2e_session_host --signal <url> --client-key <operator SPKI, base64url>
//                       [--session-id <id>] [--generation <n>]
//                       [--echo] [--pin <64 hex digits>]
//                       [--codec] [--stream [--fps n] [--bitrate bps] [--fail-encoder-after n]
//                       [--stage-stamps]]
//                       [--monitors]
//                       [--quality]
//                       [--path-policy <version>,<relay kbps>,<direct kbps>]
//                       [--input-display :N [--input-timing]]
//                       [--files <folder> [--files-trace <file>]]
//                       [--clipboard]
//                       [--commands [--command-max-output <bytes>]]
//                       [--audio | --audio-unsupported]
//                       [--bench-sealed]
//                       [--trace]
//
// --echo hands every sealed channel to an echo instead of the admission, so
// a test can check all six protected channels both ways. --pin pins the
// viewer's DTLS fingerprint. --codec answers every offer through codec
// negotiation (session_codec.h); --stream streams the first monitor of
// $DISPLAY with it (session_stream.h). --input-display gives the peer the
// real XTest controller on that X display (session_input.h). --files serves
// the "files" channel from a folder (session_files.h), --clipboard the
// "clipboard" channel on the X11 clipboard of $DISPLAY (session_clipboard.h),
// --commands the "commands" channel (session_commands.h); --audio and
// --audio-unsupported grant session audio (session_audio.h). --quality (with
// --stream) serves "quality_request" on the stream (session_quality.h).
// --monitors (with --stream) streams every RandR monitor (session_monitors.h).
// --bench-sealed serves every protected channel with a sender of sealed
// records for the benches (session_bench.h). --trace stamps
// every log line with the wall clock in milliseconds ("@<ms> "), so the
// set-up bench can line the host's events up with the page's.
//
// Every flag turns on a part of the product's session (src/session); the
// host itself only parses them and relays signaling.
//
// Relay messages: offer, answer, candidate, end-of-candidates, restart-ice
// (the host restarts ICE), path-policy (session_path.h), bye and peer-left (close and exit 0). When
// the peer ends on its own (the gate failed) the host says "bye" and exits 0; on SIGTERM likewise.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/codec.h"
#include "core/json.h"
#include "core/log.h"
#include "host_kit.h"
#include "identity/pqsession/signer.h"
#include "rtc/peer/peer_connection.h"
#include "session/session.h"
#include "session_audio.h"
#include "session_bench.h"
#include "session_files.h"
#include "session_input.h"
#include "session_kit.h"
#include "session_path.h"
#include "session_stream.h"
#include "signal_client.h"

namespace {

using namespace qv;

struct Host {
  // Shared with the stop-signal thread, which can outlive main.
  const std::shared_ptr<e2e::ExitLatch> exit = std::make_shared<e2e::ExitLatch>();
  std::unique_ptr<e2e::SignalClient> signal;
  webrtc::PeerConnection* peer = nullptr;

  void Finish(int code) { exit->Finish(code); }
  void Send(const json::Value& m) {
    if (signal) signal->Send(json::Write(m));
  }
  void SendText(const std::string& text) {
    if (signal) signal->Send(text);
  }

  void HandleMessage(const std::string& text) {
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return;
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    if (e2e::RelayToSession(*peer, type, text, r, [this](std::string m) { SendText(m); })) return;
    if (type == "restart-ice") {
      peer->TriggerIceRestart("test request");
    } else if (type == "path-policy") {
      e2e::ApplyPathPolicyMessage(*parsed, *peer);
    } else if (type == "bye" || type == "peer-left") {
      Finish(0);
    }
  }
};

using e2e::ArgValue;
using e2e::HasFlag;

// Echoes every opened message back on the sealed channel it came on.
void Echo(const std::shared_ptr<webrtc::DataChannel>& ch) {
  std::weak_ptr<webrtc::DataChannel> weak = ch;
  ch->OnMessage([weak](bool text, std::string_view bytes) {
    auto c = weak.lock();
    if (!c) return;
    auto sent = text ? c->SendText(bytes) : c->Send(bytes);
    if (!sent) log::Printf("[E2E] echo on %q failed: %v", c->Label(), sent.error());
  });
}

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();

  if (HasFlag(argc, argv, "--trace")) {
    log::SetOutput([](std::string_view line) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::fprintf(stderr, "@%.3f %.*s", std::chrono::duration<double, std::milli>(now).count(),
                   static_cast<int>(line.size()), line.data());
    });
  }
  const std::string url = ArgValue(argc, argv, "--signal");
  const std::string client_key = ArgValue(argc, argv, "--client-key");
  if (url.empty() || client_key.empty()) {
    std::fprintf(stderr, "usage: %s --signal <url> --client-key <spki> [--echo] [--pin <hex>]\n",
                 argv[0]);
    return 2;
  }
  auto op = pqsession::P256OperatorKey::FromClientKey(client_key);
  if (!op) {
    log::Printf("[E2E] operator key: %v", op.error());
    return 2;
  }
  auto signer = pqsession::NewEphemeralSigner();
  if (!signer) return 1;
  auto loop = rtc::ice::EventLoop::Create();
  if (!loop) {
    log::Printf("[E2E] %v", loop.error());
    return 1;
  }

  Host host;
  e2e::WatchStopSignals(host.exit);

  session::Options o;
  o.media_generation = 1;
  const std::string gen = ArgValue(argc, argv, "--generation");
  const std::string sid = ArgValue(argc, argv, "--session-id");
  o.pq = webrtc::PQConfig{.session_id = sid.empty() ? std::string("e2e") : sid,
                          .generation = gen.empty() ? 1 : std::stoull(gen),
                          .operator_key = *op,
                          .signer = *signer};
  if (auto pin = ArgValue(argc, argv, "--pin"); !pin.empty()) {
    auto bytes = HexDecode(pin);
    if (!bytes || bytes->size() != 32) return 2;
    o.pinned_remote_fingerprint = *bytes;
  }
  session::Hooks hooks;
  if (HasFlag(argc, argv, "--echo")) hooks.accept = Echo;
  auto bench = e2e::WireSealedBench(argc, argv, hooks);  // --bench-sealed
  o.screen = e2e::ScreenOptionsFromArgs(argc, argv);
  const bool captured = o.screen && !o.screen->negotiate_only;
  o.monitors = captured && HasFlag(argc, argv, "--monitors");
  if (captured && HasFlag(argc, argv, "--quality")) {
    o.quality = webrtc::QualitySettings{o.screen->bitrate > 0 ? o.screen->bitrate : 1500000,
                                        o.screen->fps, 1.0};
  }
  if (auto display = ArgValue(argc, argv, "--input-display"); !display.empty()) {
    o.input_display = display;
    hooks.wrap_input = e2e::InputTimingFromArgs(argc, argv);
  }
  o.clipboard = HasFlag(argc, argv, "--clipboard");
  o.files = e2e::FilesFromArgs(argc, argv, hooks);
  if (HasFlag(argc, argv, "--commands")) {
    o.commands = session::CommandOptions{
        .max_output_bytes = std::atoll(ArgValue(argc, argv, "--command-max-output").c_str())};
  }
  o.audio = e2e::AudioFromArgs(argc, argv);
  if (!e2e::PathPolicyFromArgs(argc, argv, o.path_policy)) return 2;

  session::Callbacks cb;
  cb.on_ice_candidate = [&host](std::string c) { host.Send(e2e::SessionCandidateMessage(c)); };
  cb.on_offer = [&host](std::string offer) { host.SendText(offer); };
  cb.on_fatal_error = [&host](Error e) {
    log::Printf("[E2E] fatal: %v", e);
    host.Finish(1);
  };
  e2e::LogPathEvents(cb);

  auto session = session::Session::New(std::move(o), std::move(cb), std::move(hooks));
  if (!session) {
    log::Printf("[E2E] %v", session.error());
    return 1;
  }
  if (auto ok = (*session)->Start(e2e::LoopbackPeerEnv(*loop)); !ok) {
    log::Printf("[E2E] %v", ok.error());
    return 1;
  }
  host.peer = (*session)->peer();
  auto sampler = e2e::PacingSampler::Start(argc, argv, **session);

  auto signal = e2e::ConnectRelay(
      url, [&host](std::string message) { host.HandleMessage(message); }, host.exit);
  if (!signal) return 1;
  host.signal = std::move(*signal);
  log::Printf("[E2E] signaling connected");

  // A peer that ends on its own (its gate failed) ends the host.
  std::thread watcher([&host] {
    while (
        !host.exit->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
      if (host.peer->gate().Failed()) host.Finish(0);
    }
  });
  const int status = host.exit->Wait();
  watcher.join();
  json::Value bye = json::Value::object();
  bye["type"] = "bye";
  host.Send(bye);
  sampler.reset();
  host.peer->Close();
  e2e::StopSealedBench(bench);
  host.signal->Close();
  (*session)->Close();
  log::Printf("[E2E] host exits with %d", status);
  return status;
}
