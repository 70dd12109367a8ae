// The host side of the end-to-end video test: answers the viewer's offer
// through the dev service's relay with a send-only VP8 video transceiver fed
// by a moving test pattern, and forces a key frame on every PLI or FIR.
//
//   qv_e2e_video_host --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host
//
// Relay messages: offer, candidate, end-of-candidates, bye and peer-left
// (close and exit 0). SIGTERM and SIGINT close and exit 0.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "rtc/peer/peer_connection.h"
#include "rtc/peer/sample_track.h"
#include "signal_client.h"
#include "video/contracts/test_pattern.h"
#include "video/vp8/vp8_encoder.h"

namespace {

using namespace qv;
using namespace qv::rtc;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;

struct Host {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  bool connected = false;
  std::unique_ptr<e2e::SignalClient> signal;
  std::unique_ptr<peer::PeerConnection> pc;
  std::vector<std::shared_ptr<sctp::DataChannel>> channels;

  void Finish(int code) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    status = code;
    cv.notify_all();
  }

  void Send(const json::Value& message) {
    if (signal) signal->Send(json::Write(message));
  }

  void Fatal(const Error& err) {
    log::Printf("[E2E] %v", err);
    Finish(1);
  }

  void HandleOffer(const std::string& sdp) {
    if (auto r = pc->SetRemoteDescription({jsep::SdpType::kOffer, sdp}); !r)
      return Fatal(r.error());
    auto answer = pc->CreateAnswer();
    if (!answer) return Fatal(answer.error());
    if (auto r = pc->SetLocalDescription(*answer); !r) return Fatal(r.error());
    json::Value m = json::Value::object();
    m["type"] = std::string(jsep::ToString(answer->type));
    m["sdp"] = answer->sdp;
    Send(m);
  }

  void HandleMessage(const std::string& text) {
    auto parsed = json::Parse(text, 1 << 20);
    if (!parsed || !parsed->is_object()) return;
    json::ObjectReader r(*parsed);
    const std::string type = r.String("type").value_or("");
    if (type == "offer") {
      HandleOffer(r.String("sdp").value_or(""));
    } else if (type == "candidate") {
      const json::Value* c = r.Raw("candidate");
      if (!c || !c->is_object()) return;
      json::ObjectReader cr(*c);
      ice::CandidateInit init;
      init.candidate = cr.String("candidate").value_or("");
      init.sdp_mid = cr.String("sdpMid").value_or("");
      init.sdp_mline_index = cr.Int("sdpMLineIndex").value_or(0);
      init.username_fragment = cr.String("usernameFragment").value_or("");
      if (init.candidate.empty()) {
        static_cast<void>(pc->AddIceEndOfCandidates());
      } else if (auto ok = pc->AddIceCandidate(init); !ok) {
        log::Printf("[E2E] candidate refused: %v", ok.error());
      }
    } else if (type == "end-of-candidates") {
      static_cast<void>(pc->AddIceEndOfCandidates());
    } else if (type == "bye" || type == "peer-left") {
      Finish(0);
    }
  }
};

// A bright square that crosses the pattern, one step per frame, so that
// every frame differs from the last.
void DrawMovingSquare(video::RGBAImage& image, int frame) {
  constexpr int kSize = 64;
  const int x0 = (frame * 8) % (image.width - kSize);
  const int y0 = (image.height - kSize) / 2;
  for (int y = y0; y < y0 + kSize; ++y) {
    for (int x = x0; x < x0 + kSize; ++x) {
      uint8_t* p = image.pix.data() + (static_cast<size_t>(y) * image.width + x) * 4;
      p[0] = 255;
      p[1] = 220;
      p[2] = 0;
      p[3] = 255;
    }
  }
}

std::string ArgValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const std::string url = ArgValue(argc, argv, "--signal");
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
  std::thread([&host, stop_signals] {
    int received = 0;
    if (sigwait(&stop_signals, &received) == 0) host.Finish(0);
  }).detach();

  peer::Configuration config;
  config.loop = *loop;
  config.ice.allow_loopback = true;
  config.ice.interface_filter = [](std::string_view name) { return name == "lo"; };
  config.ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
  const std::vector<sdp::Feedback> feedback = {
      {"nack", std::nullopt}, {"nack", "pli"}, {"ccm", "fir"}, {"transport-cc", std::nullopt}};
  const peer::CodecParameters vp8{"video/VP8", 90000, 0, "", feedback, 96};
  if (auto r = config.media_engine.RegisterCodec(vp8, peer::MediaKind::kVideo); !r) {
    log::Printf("[E2E] %v", r.error());
    return 1;
  }
  peer::Callbacks callbacks;
  callbacks.on_ice_candidate = [&host](const std::optional<ice::CandidateInit>& c) {
    json::Value m = json::Value::object();
    if (!c) {
      m["type"] = "end-of-candidates";
    } else {
      m["type"] = "candidate";
      json::Value init = json::Value::object();
      init["candidate"] = c->candidate;
      init["sdpMid"] = c->sdp_mid;
      init["sdpMLineIndex"] = c->sdp_mline_index;
      m["candidate"] = std::move(init);
    }
    host.Send(m);
  };
  callbacks.on_connection_state = [&host](peer::PeerState state) {
    if (state == peer::PeerState::kFailed) host.Finish(1);
    if (state == peer::PeerState::kConnected) {
      std::lock_guard lock(host.mu);
      host.connected = true;
      host.cv.notify_all();
    }
  };
  callbacks.on_data_channel = [&host](std::shared_ptr<sctp::DataChannel> channel) {
    std::lock_guard lock(host.mu);
    host.channels.push_back(std::move(channel));
  };
  auto pc = peer::PeerConnection::Create(std::move(config), std::move(callbacks));
  if (!pc) {
    log::Printf("[E2E] %v", pc.error());
    return 1;
  }
  host.pc = std::move(*pc);

  auto transceiver = host.pc->AddTransceiver(
      peer::MediaKind::kVideo, peer::TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  if (!transceiver) {
    log::Printf("[E2E] %v", transceiver.error());
    return 1;
  }
  auto track = std::make_shared<peer::StaticSampleTrack>(vp8, "screen-video", "screen");
  if (auto r = (*transceiver)->SetTrack(track); !r) {
    log::Printf("[E2E] %v", r.error());
    return 1;
  }
  auto encoder = video::NewVP8Encoder(kWidth, kHeight, 1500, kFps);
  if (!encoder) {
    log::Printf("[E2E] %v", encoder.error());
    return 1;
  }
  std::atomic<bool> keyframe_wanted{false};
  (*transceiver)->sender()->OnRtcp([&keyframe_wanted](const rtcp::Packet& packet) {
    if (std::holds_alternative<rtcp::Pli>(packet) || std::holds_alternative<rtcp::Fir>(packet)) {
      keyframe_wanted = true;
    }
  });

  auto signal = e2e::SignalClient::Connect(
      url, [&host](std::string message) { host.HandleMessage(message); },
      [&host](Error reason) {
        log::Printf("[E2E] signaling ended: %v", reason);
        host.Finish(0);
      });
  if (!signal) {
    log::Printf("[E2E] %v", signal.error());
    return 1;
  }
  host.signal = std::move(*signal);

  // Frames go out at the frame rate from the moment the peer connects until
  // the host is done.
  video::TestPatternSource pattern(kWidth, kHeight);
  int status = 0;
  int frame = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    bool send = false;
    {
      std::unique_lock lock(host.mu);
      host.cv.wait_until(lock, next, [&] { return host.done; });
      if (host.done) {
        status = host.status;
        break;
      }
      send = host.connected;
    }
    next += std::chrono::milliseconds(1000 / kFps);
    if (!send) continue;
    auto image = pattern.Capture();
    if (!image) {
      log::Printf("[E2E] pattern: %v", image.error());
      host.Finish(1);
      continue;
    }
    DrawMovingSquare(*image, frame++);
    if (keyframe_wanted.exchange(false)) (*encoder)->ForceKeyframe();
    auto encoded = (*encoder)->Encode(*image);
    if (!encoded) {
      log::Printf("[E2E] encode: %v", encoded.error());
      continue;
    }
    if (encoded->data.empty()) continue;
    if (auto r = track->WriteSample({encoded->data, std::chrono::milliseconds(1000 / kFps)}); !r) {
      log::Printf("[E2E] write sample: %v", r.error());
    }
  }
  host.signal->Close();
  host.pc->Close();
  (*encoder)->Close();
  host.channels.clear();
  log::Printf("[E2E] video host exits with %d", status);
  return status;
}
