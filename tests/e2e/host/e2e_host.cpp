// The host side of the end-to-end tests: answers the viewer's offer through
// the dev service's relay with our WebRTC stack and echoes every data-channel
// message on the channel it came on.
//
//   qv_e2e_host --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host
//
// Relay messages: offer, answer, candidate, end-of-candidates, restart-ice
// (make an ICE-restart offer), add-video-on-next-offer (add a send-only video
// transceiver while the next offer is being answered, i.e. not in stable: the
// stack raises negotiation-needed once stable again, and the host offers),
// bye and peer-left (close and exit 0).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "host_kit.h"
#include "rtc/peer/peer_connection.h"
#include "signal_client.h"

namespace {

using namespace qv;
using namespace qv::rtc;

struct Host {
  std::mutex mu;  // guards channels and benches
  // Shared with the stop-signal thread, which can outlive main.
  const std::shared_ptr<e2e::ExitLatch> exit = std::make_shared<e2e::ExitLatch>();
  std::unique_ptr<e2e::SignalClient> signal;
  std::unique_ptr<peer::PeerConnection> pc;
  std::vector<std::shared_ptr<peer::DataChannelSurface>> channels;
  std::atomic<bool> add_video_on_next_offer{false};
  // Held while a relay message is handled, so that the host's own offer
  // (negotiation-needed) leaves only after the answer it follows.
  std::mutex signal_mu;

  void Finish(int code) { exit->Finish(code); }

  void Send(const json::Value& message) {
    if (signal) signal->Send(json::Write(message));
  }

  void SendDescription(const peer::Description& d) {
    json::Value m = json::Value::object();
    m["type"] = std::string(jsep::ToString(d.type));
    m["sdp"] = d.sdp;
    Send(m);
  }

  void Fatal(const Error& err) {
    log::Printf("[E2E] %v", err);
    Finish(1);
  }

  void HandleOffer(const std::string& sdp) {
    if (auto r = pc->SetRemoteDescription({jsep::SdpType::kOffer, sdp}); !r)
      return Fatal(r.error());
    if (add_video_on_next_offer.exchange(false)) {
      auto t = pc->AddTransceiver(peer::MediaKind::kVideo,
                                  peer::TransceiverInit{sdp::Direction::kSendOnly, {"late"}});
      if (!t) return Fatal(t.error());
      log::Printf("[E2E] added a video transceiver in %s", jsep::ToString(pc->SignalingState()));
    }
    auto answer = pc->CreateAnswer();
    if (!answer) return Fatal(answer.error());
    if (auto r = pc->SetLocalDescription(*answer); !r) return Fatal(r.error());
    SendDescription(*answer);
  }

  void HandleMessage(const std::string& text) {
    std::lock_guard signal_lock(signal_mu);
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) {
      log::Printf("[E2E] ignoring a message that is not a JSON object");
      return;
    }
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    if (e2e::AddRelayedCandidate(*pc, type, r)) return;
    if (type == "offer") {
      HandleOffer(r.String("sdp").value_or(""));
    } else if (type == "answer") {
      if (auto ok =
              pc->SetRemoteDescription({jsep::SdpType::kAnswer, r.String("sdp").value_or("")});
          !ok) {
        Fatal(ok.error());
      }
    } else if (type == "restart-ice") {
      auto offer = pc->CreateOffer({.ice_restart = true});
      if (!offer) return Fatal(offer.error());
      if (auto ok = pc->SetLocalDescription(*offer); !ok) return Fatal(ok.error());
      SendDescription(*offer);
    } else if (type == "add-video-on-next-offer") {
      add_video_on_next_offer = true;
    } else if (type == "bye" || type == "peer-left") {
      Finish(0);
    }
  }

  void Echo(const std::shared_ptr<peer::DataChannelSurface>& channel) {
    peer::DataChannelSurface* raw = channel.get();
    auto bench = std::make_shared<Bench>();
    channel->OnBufferedAmountLow([bench] { bench->Wake(); });
    channel->OnClose([bench] { bench->Stop(); });
    channel->OnMessage([raw, bench](sctp::Message m) {
      const std::string_view text(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
      if (!m.binary && text.starts_with("bench:")) return bench->Command(*raw, text);
      if (bench->sinking) {
        bench->received += m.bytes.size();
        return;
      }
      auto sent = m.binary ? raw->Send(m.bytes) : raw->SendText(text);
      if (!sent) log::Printf("[E2E] echo on %q failed: %v", raw->label(), sent.error());
    });
    std::lock_guard lock(mu);
    channels.push_back(channel);
    benches.push_back(bench);
  }

  // Throughput measurements on one channel, driven by text commands:
  //   bench:sink          count binary messages instead of echoing them
  //   bench:count         answer "bench:count <bytes>" (after what came before)
  //   bench:send T S      send T bytes in binary messages of S bytes, then
  //                       "bench:sent"
  struct Bench {
    bool sinking = false;  // only on the channel's callback thread
    uint64_t received = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread sender;

    ~Bench() { Stop(); }

    void Wake() { cv.notify_all(); }
    void Stop() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      if (sender.joinable() && sender.get_id() != std::this_thread::get_id()) sender.join();
    }

    void Command(peer::DataChannelSurface& channel, std::string_view text) {
      if (text == "bench:sink") {
        sinking = true;
        received = 0;
      } else if (text == "bench:count") {
        static_cast<void>(channel.SendText("bench:count " + std::to_string(received)));
      } else if (text.starts_with("bench:send ")) {
        uint64_t total = 0, size = 0;
        if (std::sscanf(std::string(text).c_str(), "bench:send %lu %lu", &total, &size) != 2 ||
            size == 0 || size > (1 << 20)) {
          return;
        }
        if (sender.joinable()) sender.join();
        // Sending waits for the buffer to drain, which the channel's callback
        // thread reports, so it runs on a thread of its own.
        sender = std::thread([this, &channel, total, size] {
          constexpr size_t kHighWater = 4 << 20;
          channel.SetBufferedAmountLowThreshold(kHighWater / 2);
          const std::vector<uint8_t> message(size, 0x5a);
          for (uint64_t sent = 0; sent < total; sent += size) {
            std::unique_lock lock(mu);
            // The low-buffer event is not sent under our lock, so a short
            // bound covers a wake-up that slips between check and wait.
            while (!cv.wait_for(lock, std::chrono::milliseconds(10),
                                [&] { return stop || channel.buffered_amount() <= kHighWater; })) {
            }
            if (stop) return;
            lock.unlock();
            if (!channel.Send(message)) return;
          }
          static_cast<void>(channel.SendText("bench:sent"));
        });
      }
    }
  };
  std::vector<std::shared_ptr<Bench>> benches;
};

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();
  const std::string url = e2e::ArgValue(argc, argv, "--signal");
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host\n",
                 argv[0]);
    return 2;
  }
  auto loop = ice::EventLoop::Create();
  if (!loop) {
    log::Printf("[E2E] %v", loop.error());
    return 1;
  }
  Host host;
  e2e::WatchStopSignals(host.exit);
  peer::Configuration config;
  config.loop = *loop;
  e2e::KeepToLoopback(config.ice);
  // Codec rows so that a video section the viewer adds is accepted.
  const std::vector<sdp::Feedback> feedback = {
      {"nack", std::nullopt}, {"nack", "pli"}, {"transport-cc", std::nullopt}};
  for (auto row : {peer::CodecParameters{"video/VP8", 90000, 0, "", feedback, 96},
                   peer::CodecParameters{
                       "video/H264", 90000, 0,
                       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                       feedback, 109}}) {
    if (auto r = config.media_engine.RegisterCodec(row, peer::MediaKind::kVideo); !r) {
      log::Printf("[E2E] %v", r.error());
      return 1;
    }
  }
  peer::Callbacks callbacks;
  callbacks.on_ice_candidate = [&host](const std::optional<ice::CandidateInit>& c) {
    host.Send(e2e::CandidateMessage(c));
  };
  callbacks.on_connection_state = [&host](peer::PeerState state) {
    if (state == peer::PeerState::kFailed) host.Finish(1);
  };
  // Raised in stable only; the host offers what changed.
  callbacks.on_negotiation_needed = [&host] {
    std::lock_guard signal_lock(host.signal_mu);
    if (host.pc->SignalingState() != jsep::SignalingState::kStable) return;
    log::Printf("[E2E] negotiation needed in %s", jsep::ToString(host.pc->SignalingState()));
    auto offer = host.pc->CreateOffer();
    if (!offer) return host.Fatal(offer.error());
    if (auto ok = host.pc->SetLocalDescription(*offer); !ok) return host.Fatal(ok.error());
    host.SendDescription(*offer);
  };
  callbacks.on_data_channel = [&host](std::shared_ptr<peer::DataChannelSurface> channel) {
    host.Echo(channel);
  };
  auto pc = peer::PeerConnection::Create(std::move(config), std::move(callbacks));
  if (!pc) {
    log::Printf("[E2E] %v", pc.error());
    return 1;
  }
  host.pc = std::move(*pc);
  auto signal = e2e::ConnectRelay(
      url, [&host](std::string message) { host.HandleMessage(message); }, host.exit);
  if (!signal) return 1;
  host.signal = std::move(*signal);
  const int status = host.exit->Wait();
  host.signal->Close();
  host.pc->Close();
  for (auto& bench : host.benches) bench->Stop();
  host.channels.clear();
  log::Printf("[E2E] host exits with %d", status);
  return status;
}
