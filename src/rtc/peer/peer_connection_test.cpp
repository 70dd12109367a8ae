#include "rtc/peer/peer_connection.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtcp/report_block.h"
#include "rtc/rtp/test_frames.h"
#include "rtc/rtp/vp8_packetizer.h"
#include "rtc/sdp/sdp.h"

namespace qv::rtc::peer {
namespace {

using namespace std::chrono_literals;

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Carries one side's trickled candidates to the other once the other side
// can take them (after its remote description).
struct Trickle {
  std::mutex mu;
  std::vector<ice::CandidateInit> held;
  PeerConnection* target = nullptr;
  bool done = false;

  void Add(const std::optional<ice::CandidateInit>& candidate) {
    std::lock_guard lock(mu);
    if (!candidate) {
      done = true;
      return;
    }
    if (target) {
      EXPECT_TRUE(target->AddIceCandidate(*candidate).has_value());
    } else {
      held.push_back(*candidate);
    }
  }
  void Open(PeerConnection* to) {
    std::lock_guard lock(mu);
    target = to;
    for (const auto& c : held) EXPECT_TRUE(target->AddIceCandidate(c).has_value());
    held.clear();
  }
  void Stop() {
    std::lock_guard lock(mu);
    target = nullptr;
  }
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannelSurface>> remote_channels;
  std::vector<std::string> messages;
  int negotiation_needed = 0;
  std::vector<ice::SelectedPair> selected;
  std::vector<rtp::RtpPacket> rtp;
  // The remote's sender reports with when each arrived.
  std::vector<std::pair<rtcp::SenderReport, std::chrono::steady_clock::time_point>> sender_reports;
  // Tests only: decides, per incoming SRTP packet, whether the path loses it.
  std::function<bool(std::span<const uint8_t>)> drop;

  bool WaitState(PeerState want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !states.empty() && states.back() == want; });
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

class PeerPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process keeps a few threads and descriptors of its own once they
    // are first used (the real clock's timer thread, GLib's worker); a first
    // connected pair starts them before the counts are taken.
    static const bool warmed = [this] {
      Start();
      Negotiate();
      const bool ok = offerer_events_.WaitState(PeerState::kConnected);
      Stop();
      return ok;
    }();
    ASSERT_TRUE(warmed);
    threads_before_ = CountEntries("/proc/self/task");
    fds_before_ = CountEntries("/proc/self/fd");
    Start();
  }

  void Start() {
    offerer_events_.states.clear();
    answerer_events_.states.clear();
    auto loop = ice::EventLoop::Create();
    ASSERT_TRUE(loop.has_value());
    loop_ = *loop;
    offerer_ = Make(offerer_events_, offerer_trickle_);
    answerer_ = Make(answerer_events_, answerer_trickle_);
    ASSERT_TRUE(offerer_ && answerer_);
  }

  void Stop() {
    offerer_trickle_.Stop();
    answerer_trickle_.Stop();
    offerer_.reset();
    answerer_.reset();
    offerer_events_.remote_channels.clear();
    answerer_events_.remote_channels.clear();
    answerer_events_.rtp.clear();
    answerer_events_.sender_reports.clear();
    answerer_events_.drop = nullptr;
    loop_.reset();
  }

  void TearDown() override {
    Stop();
    EXPECT_EQ(CountEntries("/proc/self/task"), threads_before_) << "threads leaked";
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds_before_) << "descriptors leaked";
  }

  std::unique_ptr<PeerConnection> Make(Events& events, Trickle& trickle) {
    Configuration config;
    config.loop = loop_;
    // Short enough that a vanished peer shows within the test's waits.
    config.ice.disconnected_timeout = std::chrono::milliseconds(1000);
    config.ice.failed_timeout = std::chrono::milliseconds(2000);
    config.ice.keepalive_interval = std::chrono::milliseconds(250);
    config.ice.allow_loopback = true;
    config.ice.interface_filter = [](std::string_view name) { return name == "lo"; };
    config.ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
    config.dtls_groups = dtls_groups_;
    if (max_message_size_ != 0) config.max_message_size = max_message_size_;
    EXPECT_TRUE(
        config.media_engine
            .RegisterCodec(CodecParameters{"video/VP8", 90000, 0, "", {{"nack", "pli"}}, 96},
                           MediaKind::kVideo)
            .has_value());
    config.drop_incoming_rtp_for_test = [&events](std::span<const uint8_t> packet) {
      std::lock_guard lock(events.mu);
      return events.drop && events.drop(packet);
    };
    Callbacks callbacks;
    callbacks.on_rtp = [&events](const rtp::RtpPacket& packet) {
      std::lock_guard lock(events.mu);
      events.rtp.push_back(packet);
      events.cv.notify_all();
    };
    callbacks.on_rtcp = [&events](const rtcp::Packet& packet) {
      const auto* sr = std::get_if<rtcp::SenderReport>(&packet);
      if (!sr) return;
      std::lock_guard lock(events.mu);
      events.sender_reports.emplace_back(*sr, std::chrono::steady_clock::now());
      events.cv.notify_all();
    };
    callbacks.on_selected_pair = [&events](const ice::SelectedPair& pair) {
      std::lock_guard lock(events.mu);
      events.selected.push_back(pair);
      events.cv.notify_all();
    };
    callbacks.on_negotiation_needed = [&events] {
      std::lock_guard lock(events.mu);
      ++events.negotiation_needed;
      events.cv.notify_all();
    };
    callbacks.on_ice_candidate = [&trickle](const std::optional<ice::CandidateInit>& c) {
      trickle.Add(c);
    };
    callbacks.on_connection_state = [&events](PeerState state) {
      std::lock_guard lock(events.mu);
      events.states.push_back(state);
      events.cv.notify_all();
    };
    callbacks.on_data_channel = [&events](std::shared_ptr<DataChannelSurface> channel) {
      // Echo every message back on the same channel.
      DataChannelSurface* raw = channel.get();
      channel->OnMessage([raw, &events](sctp::Message m) {
        if (m.binary) {
          EXPECT_TRUE(raw->Send(m.bytes).has_value());
        } else {
          EXPECT_TRUE(raw->SendText(std::string(m.bytes.begin(), m.bytes.end())).has_value());
        }
        std::lock_guard lock(events.mu);
        events.messages.emplace_back(m.bytes.begin(), m.bytes.end());
        events.cv.notify_all();
      });
      std::lock_guard lock(events.mu);
      events.remote_channels.push_back(std::move(channel));
      events.cv.notify_all();
    };
    auto pc = PeerConnection::Create(std::move(config), std::move(callbacks));
    EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Text());
    return pc ? std::move(*pc) : nullptr;
  }

  void Negotiate(OfferOptions options = {}) {
    auto offer = offerer_->CreateOffer(options);
    ASSERT_TRUE(offer.has_value()) << offer.error().Text();
    ASSERT_TRUE(offerer_->SetLocalDescription(*offer).has_value());
    auto applied = answerer_->SetRemoteDescription(*offer);
    ASSERT_TRUE(applied.has_value()) << applied.error().Text();
    offerer_trickle_.Open(answerer_.get());
    auto answer = answerer_->CreateAnswer();
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    ASSERT_TRUE(answerer_->SetLocalDescription(*answer).has_value());
    auto taken = offerer_->SetRemoteDescription(*answer);
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    answerer_trickle_.Open(offerer_.get());
  }

  std::shared_ptr<ice::EventLoop> loop_;
  std::vector<std::string> dtls_groups_;  // empty: the transport's defaults
  uint64_t max_message_size_ = 0;         // 0: the configuration's default
  Events offerer_events_, answerer_events_;
  Trickle offerer_trickle_, answerer_trickle_;
  std::unique_ptr<PeerConnection> offerer_, answerer_;
  int threads_before_ = 0;
  int fds_before_ = 0;
};

TEST_F(PeerPairTest, ConnectsOpensChannelsEchoesAndRestartsIce) {
  Negotiate();
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
  ASSERT_TRUE(answerer_events_.WaitState(PeerState::kConnected));
  EXPECT_EQ(offerer_->SignalingState(), jsep::SignalingState::kStable);

  // The offerer answered "actpass", the answerer "active": DTLS 1.2 and both
  // sides pinned each other.
  const TransportStats stats = answerer_->GetTransportStats();
  EXPECT_EQ(stats.dtls_version, "FEFD");
  EXPECT_EQ(stats.dtls_group, "X25519");
  const auto der = offerer_->Certificate().Der();
  EXPECT_EQ(stats.remote_certificate_der, std::vector<uint8_t>(der.begin(), der.end()));

  auto channel = offerer_->CreateDataChannel("control_reliable");
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> echoes;
  bool opened = false;
  (*channel)->OnOpen([&] {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  });
  (*channel)->OnMessage([&](sctp::Message m) {
    std::lock_guard lock(mu);
    echoes.emplace_back(m.bytes.begin(), m.bytes.end());
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opened; }));
  }
  ASSERT_TRUE(answerer_events_.Wait([&] { return answerer_events_.remote_channels.size() == 1; }));
  EXPECT_EQ(answerer_events_.remote_channels[0]->label(), "control_reliable");

  const std::string big(64 * 1024, 'x');
  ASSERT_TRUE((*channel)->SendText("hello").has_value());
  ASSERT_TRUE((*channel)->Send(std::vector<uint8_t>(big.begin(), big.end())).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return echoes.size() == 2; }));
    EXPECT_EQ(echoes[0], "hello");
    EXPECT_EQ(echoes[1], big);
  }

  // An ICE restart offered by the side that offered first; data keeps flowing.
  answerer_trickle_.Stop();
  offerer_trickle_.Stop();
  Negotiate(OfferOptions{.ice_restart = true});
  EXPECT_EQ(offerer_->SignalingState(), jsep::SignalingState::kStable);
  ASSERT_TRUE((*channel)->SendText("after restart").has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return echoes.size() == 3; }));
    EXPECT_EQ(echoes[2], "after restart");
  }
}

// The host's side of renegotiation: a change while an offer is pending is
// raised once the state is stable again, and a glaring ICE-restart offer of
// the host rolls back whole, leaving the connection on its credentials.
TEST_F(PeerPairTest, RenegotiatesAfterANotStableChangeAndRollsBackAGlaringRestart) {
  Negotiate();
  ASSERT_TRUE(answerer_events_.WaitState(PeerState::kConnected));
  auto channel = offerer_->CreateDataChannel("control_reliable");
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  std::atomic<bool> open{false};
  (*channel)->OnOpen([&] {
    open = true;
    std::lock_guard lock(answerer_events_.mu);
    answerer_events_.cv.notify_all();
  });
  ASSERT_TRUE(answerer_events_.Wait([&] { return open.load(); }));
  const auto original_ufrag = [](const std::optional<Description>& d) {
    auto parsed = sdp::Parse(d->sdp);
    return std::string(*sdp::IceParametersFor(*parsed, parsed->media[0]).ufrag);
  };
  const std::string host_ufrag = original_ufrag(answerer_->LocalDescription());

  // The viewer re-offers; meanwhile the host adds a transceiver.
  auto reoffer = offerer_->CreateOffer();
  ASSERT_TRUE(reoffer.has_value());
  ASSERT_TRUE(offerer_->SetLocalDescription(*reoffer).has_value());
  ASSERT_TRUE(answerer_->SetRemoteDescription(*reoffer).has_value());
  const int raised_before = [&] {
    std::lock_guard lock(answerer_events_.mu);
    return answerer_events_.negotiation_needed;
  }();
  auto added = answerer_->AddTransceiver(MediaKind::kVideo,
                                         TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(added.has_value());
  auto answer = answerer_->CreateAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answerer_->SetLocalDescription(*answer).has_value());
  ASSERT_TRUE(offerer_->SetRemoteDescription(*answer).has_value());
  ASSERT_TRUE(answerer_events_.Wait([&] {
    return answerer_events_.negotiation_needed > raised_before;
  })) << "the change made in have-remote-offer was never raised";

  // The host offers an ICE restart with the new section; the viewer's offer
  // crosses it, and the host rolls back.
  auto restart = answerer_->CreateOffer(OfferOptions{.ice_restart = true});
  ASSERT_TRUE(restart.has_value());
  ASSERT_NE(original_ufrag(*restart), host_ufrag);
  ASSERT_TRUE(answerer_->SetLocalDescription(*restart).has_value());
  ASSERT_TRUE((*added)->mid().has_value());
  auto crossing = offerer_->CreateOffer();
  ASSERT_TRUE(crossing.has_value());
  ASSERT_TRUE(offerer_->SetLocalDescription(*crossing).has_value());
  ASSERT_TRUE(
      answerer_->SetLocalDescription(Description{jsep::SdpType::kRollback, ""}).has_value());
  EXPECT_FALSE((*added)->mid().has_value());
  ASSERT_TRUE(answerer_->SetRemoteDescription(*crossing).has_value());
  auto crossing_answer = answerer_->CreateAnswer();
  ASSERT_TRUE(crossing_answer.has_value());
  EXPECT_EQ(original_ufrag(*crossing_answer), host_ufrag) << "the rolled-back restart leaked";
  ASSERT_TRUE(answerer_->SetLocalDescription(*crossing_answer).has_value());
  ASSERT_TRUE(offerer_->SetRemoteDescription(*crossing_answer).has_value());

  // Still one connection: the channel echoes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> echoes;
  (*channel)->OnMessage([&](sctp::Message m) {
    std::lock_guard lock(mu);
    echoes.emplace_back(m.bytes.begin(), m.bytes.end());
    cv.notify_all();
  });
  ASSERT_TRUE((*channel)->SendText("after rollback").has_value());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !echoes.empty(); }));
  EXPECT_EQ(echoes[0], "after rollback");
}

// The key-exchange groups the peer offers are its configuration's.
TEST_F(PeerPairTest, OffersTheConfiguredDtlsGroups) {
  Stop();
  dtls_groups_ = {"P-256"};
  Start();
  Negotiate();
  ASSERT_TRUE(answerer_events_.WaitState(PeerState::kConnected));
  EXPECT_EQ(answerer_->GetTransportStats().dtls_group, "P-256");
  EXPECT_EQ(offerer_->GetTransportStats().dtls_group, "P-256");
}

// The advertised a=max-message-size is the configuration's, on both the
// offer and the answer, and it is what each side's association takes: a
// message of exactly that size crosses both ways, one byte more is refused
// by the sender.
TEST_F(PeerPairTest, CarriesMessagesUpToTheConfiguredMaxMessageSize) {
  Stop();
  max_message_size_ = 262144 + 27;
  Start();
  Negotiate();
  for (const auto& description : {offerer_->LocalDescription(), answerer_->LocalDescription()}) {
    ASSERT_TRUE(description.has_value());
    auto parsed = sdp::Parse(description->sdp);
    ASSERT_TRUE(parsed.has_value());
    const auto data = std::find_if(parsed->media.begin(), parsed->media.end(),
                                   [](const auto& m) { return m.MaxMessageSize().has_value(); });
    ASSERT_NE(data, parsed->media.end());
    EXPECT_EQ(data->MaxMessageSize(), max_message_size_);
  }
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
  auto channel = offerer_->CreateDataChannel("files");
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> echoes;
  bool opened = false;
  (*channel)->OnOpen([&] {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  });
  (*channel)->OnMessage([&](sctp::Message m) {
    std::lock_guard lock(mu);
    echoes.push_back(std::move(m.bytes));
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opened; }));
  }
  EXPECT_EQ((*channel)->max_message_size(), max_message_size_);
  std::vector<uint8_t> largest(max_message_size_);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 31);
  // The answerer echoes it back: the same size travels the other way.
  ASSERT_TRUE((*channel)->Send(largest).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !echoes.empty(); }));
    EXPECT_TRUE(echoes[0] == largest);
  }
  largest.push_back(0);
  EXPECT_FALSE((*channel)->Send(largest).has_value());
}

// A handler that waits for a lock the caller holds while it makes an
// ICE-restart offer stalls only the peer's own later events: the ICE loop
// runs on, so the restart (which needs the loop) completes. The handler is
// installed after creation, replacing the first one.
TEST_F(PeerPairTest, AHandlerWaitingForTheCallersLockDoesNotStallAnIceRestart) {
  Negotiate();
  ASSERT_TRUE(answerer_events_.WaitState(PeerState::kConnected));
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));

  std::mutex session_mu;  // the caller's own lock
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  answerer_->OnRtcp([&](const rtcp::Packet&) {
    entered = true;
    {
      std::lock_guard lock(session_mu);
      released = true;
    }
    std::lock_guard lock(answerer_events_.mu);
    answerer_events_.cv.notify_all();
  });
  std::unique_lock session(session_mu);
  const rtcp::Packet pli = rtcp::Pli{.sender_ssrc = 1, .media_ssrc = 2};
  ASSERT_TRUE(offerer_->SendRtcp({&pli, 1}).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!entered) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the RTCP never reached the handler";
    std::unique_lock lock(answerer_events_.mu);
    answerer_events_.cv.wait_for(lock, 10ms);
  }

  // Under the lock the handler waits for: the host's restart, end to end.
  answerer_trickle_.Stop();
  offerer_trickle_.Stop();
  auto offer = answerer_->CreateOffer(OfferOptions{.ice_restart = true});
  ASSERT_TRUE(offer.has_value()) << offer.error().Text();
  ASSERT_TRUE(answerer_->SetLocalDescription(*offer).has_value());
  ASSERT_TRUE(offerer_->SetRemoteDescription(*offer).has_value());
  auto answer = offerer_->CreateAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(offerer_->SetLocalDescription(*answer).has_value());
  auto settled = answerer_->SetRemoteDescription(*answer);
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  EXPECT_FALSE(released.load());
  session.unlock();
  answerer_trickle_.Open(offerer_.get());
  offerer_trickle_.Open(answerer_.get());
  ASSERT_TRUE(answerer_events_.Wait([&] { return released.load(); }));
}

TEST_F(PeerPairTest, RefusesDescriptionsOutOfTurnAndForeignFingerprints) {
  // An answer with nothing offered, and an offer without a fingerprint.
  auto offer = offerer_->CreateOffer();
  ASSERT_TRUE(offer.has_value());
  EXPECT_FALSE(
      answerer_->SetRemoteDescription(Description{jsep::SdpType::kAnswer, offer->sdp}).has_value());
  EXPECT_FALSE(answerer_->CreateAnswer().has_value());

  std::string unpinned = offer->sdp;
  const auto at = unpinned.find("a=fingerprint:");
  ASSERT_NE(at, std::string::npos);
  unpinned.erase(at, unpinned.find("\r\n", at) + 2 - at);
  auto refused = answerer_->SetRemoteDescription(Description{jsep::SdpType::kOffer, unpinned});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("no DTLS fingerprint"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(answerer_->SignalingState(), jsep::SignalingState::kStable);

  // Rollback of a remote offer returns to stable.
  ASSERT_TRUE(answerer_->SetRemoteDescription(*offer).has_value());
  EXPECT_EQ(answerer_->SignalingState(), jsep::SignalingState::kHaveRemoteOffer);
  ASSERT_TRUE(
      answerer_->SetRemoteDescription(Description{jsep::SdpType::kRollback, ""}).has_value());
  EXPECT_EQ(answerer_->SignalingState(), jsep::SignalingState::kStable);
}

TEST_F(PeerPairTest, APeerThatVanishesEndsInFailed) {
  Negotiate();
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
  ASSERT_TRUE(offerer_events_.Wait([&] { return !offerer_events_.selected.empty(); }));
  EXPECT_EQ(offerer_events_.selected.back().remote.address, "127.0.0.1");
  answerer_trickle_.Stop();
  offerer_trickle_.Stop();
  answerer_.reset();  // gone without a word
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kFailed));
  std::lock_guard lock(offerer_events_.mu);
  const auto& states = offerer_events_.states;
  EXPECT_NE(std::ranges::find(states, PeerState::kDisconnected), states.end())
      << "failed came without disconnected";
}

TEST_F(PeerPairTest, TransceiversNegotiateDirectionsCodecsAndStopping) {
  auto sender = offerer_->AddTransceiver(MediaKind::kVideo,
                                         TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(offerer_events_.Wait([&] { return offerer_events_.negotiation_needed == 1; }));

  Negotiate();
  // The answerer had no transceiver: the offer's section made one that only
  // receives, bound to the offer's mid.
  const auto theirs = answerer_->GetTransceivers();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]->mid(), (*sender)->mid());
  EXPECT_EQ(theirs[0]->current_direction(), sdp::Direction::kRecvOnly);
  EXPECT_EQ((*sender)->current_direction(), sdp::Direction::kSendOnly);
  const auto codec = (*sender)->NegotiatedCodec();
  ASSERT_TRUE(codec.has_value());
  EXPECT_EQ(codec->mime_type, "video/VP8");
  EXPECT_EQ(codec->payload_type, 96);
  // The answer names the sender's SSRC on the offerer's side only.
  const auto offer_text = offerer_->LocalDescription()->sdp;
  EXPECT_NE(offer_text.find("a=ssrc:" + std::to_string((*sender)->ssrc()) + " cname:"),
            std::string::npos);
  EXPECT_NE(offer_text.find("a=msid:screen "), std::string::npos);

  // Preferences must be registered rows.
  EXPECT_FALSE((*sender)
                   ->SetCodecPreferences({CodecParameters{"video/H264", 90000, 0, "", {}, 102}})
                   .has_value());

  // Stopping needs a new offer, which refuses the section.
  (*sender)->Stop();
  ASSERT_TRUE(offerer_events_.Wait([&] { return offerer_events_.negotiation_needed == 2; }));
  auto reoffer = offerer_->CreateOffer();
  ASSERT_TRUE(reoffer.has_value()) << reoffer.error().Text();
  auto parsed = sdp::Parse(reoffer->sdp);
  ASSERT_TRUE(parsed.has_value());
  const auto* section = parsed->FindMedia(*(*sender)->mid());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->port, 0);
  EXPECT_TRUE((*sender)->stopped());
}

// Waits on a condition no event announces (keys made on another thread),
// looking again at every event of `events` and at least every 10 ms.
template <typename Pred>
bool WaitUntil(Events& events, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(events.mu);
    events.cv.wait_for(lock, 10ms);
  }
  return true;
}

TEST_F(PeerPairTest, SendsTrackFramesAsSrtpRepairsLossAndHearsFeedback) {
  auto transceiver = offerer_->AddTransceiver(
      MediaKind::kVideo, TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(transceiver.has_value());
  auto track = std::make_shared<StaticSampleTrack>(
      CodecParameters{"video/VP8", 90000, 0, "", {}, 0}, "video", "screen");
  auto audio = std::make_shared<StaticSampleTrack>(
      CodecParameters{"audio/opus", 48000, 2, "", {}, 0}, "audio", "screen");
  EXPECT_FALSE((*transceiver)->SetTrack(audio).has_value());
  ASSERT_TRUE((*transceiver)->SetTrack(track).has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bindings;  // "bind" / "unbind" in order
  std::vector<rtcp::Packet> feedback;
  track->OnBind([&](const std::string&) {
    std::lock_guard lock(mu);
    bindings.push_back("bind");
    cv.notify_all();
  });
  track->OnUnbind([&](const std::string&) {
    std::lock_guard lock(mu);
    bindings.push_back("unbind");
    cv.notify_all();
  });
  (*transceiver)->sender()->OnRtcp([&](const rtcp::Packet& packet) {
    std::lock_guard lock(mu);
    feedback.push_back(packet);
    cv.notify_all();
  });
  // The path loses the third packet once.
  std::optional<uint16_t> lost;
  int seen = 0;
  answerer_events_.drop = [&lost, &seen](std::span<const uint8_t> packet) {
    if (++seen != 3) return false;
    lost = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    return true;
  };

  Negotiate();
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
  ASSERT_TRUE(WaitUntil(answerer_events_,
                        [&] { return !answerer_->GetTransportStats().srtp_profile.empty(); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return bindings.size() == 1; }));
  }

  const std::vector<rtp::testing::Bytes> frames = {rtp::testing::MakeVp8Frame(true, 5000, 1),
                                                   rtp::testing::MakeVp8Frame(false, 3000, 2),
                                                   rtp::testing::MakeVp8Frame(false, 2500, 3)};
  std::vector<uint32_t> timestamps;
  for (const auto& frame : frames) {
    timestamps.push_back(track->NextTimestamp());
    ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  }
  const uint32_t ssrc = (*transceiver)->ssrc();
  auto has_last_marker = [&] {
    return std::ranges::any_of(answerer_events_.rtp, [&](const rtp::RtpPacket& p) {
      return p.header.marker && p.header.timestamp == timestamps.back();
    });
  };
  ASSERT_TRUE(answerer_events_.Wait(has_last_marker));
  ASSERT_TRUE(lost.has_value());

  // The receiver asks for the lost packet; the sender's history repairs it.
  const rtcp::Packet nack =
      rtcp::Nack{.sender_ssrc = 1, .media_ssrc = ssrc, .sequence_numbers = {*lost}};
  ASSERT_TRUE(answerer_->SendRtcp({&nack, 1}).has_value());
  ASSERT_TRUE(answerer_events_.Wait([&] {
    return std::ranges::any_of(answerer_events_.rtp, [&](const rtp::RtpPacket& p) {
      return p.header.sequence_number == *lost;
    });
  }));

  // Every frame comes back byte for byte from its packets.
  {
    std::lock_guard lock(answerer_events_.mu);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<rtp::RtpPacket> packets;
      for (const auto& p : answerer_events_.rtp) {
        if (p.header.timestamp == timestamps[i]) packets.push_back(p);
      }
      std::ranges::sort(packets, [](const auto& a, const auto& b) {
        return static_cast<int16_t>(a.header.sequence_number - b.header.sequence_number) < 0;
      });
      for (const auto& p : packets) {
        EXPECT_EQ(p.header.ssrc, ssrc);
        EXPECT_EQ(p.header.payload_type, 96);
        EXPECT_LE(p.Size() + 16, 1200u);
      }
      auto frame = rtp::DepacketizeFrame(packets, rtp::Vp8Depacketizer());
      ASSERT_TRUE(frame.has_value()) << frame.error().Text();
      EXPECT_EQ(*frame, frames[i]);
    }
  }

  // A picture-loss indication reaches the sender's reader.
  const rtcp::Packet pli = rtcp::Pli{.sender_ssrc = 1, .media_ssrc = ssrc};
  ASSERT_TRUE(answerer_->SendRtcp({&pli, 1}).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return std::ranges::any_of(
          feedback, [](const rtcp::Packet& p) { return std::holds_alternative<rtcp::Pli>(p); });
    }));
    EXPECT_TRUE(std::ranges::any_of(
        feedback, [](const rtcp::Packet& p) { return std::holds_alternative<rtcp::Nack>(p); }));
  }
  const auto stats = (*transceiver)->sender()->GetStats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->frames_sent, 3u);
  EXPECT_EQ(stats->nack_count, 1u);
  EXPECT_EQ(stats->pli_count, 1u);
  {
    // Each packet once, plus the repair. The plane counts a packet once the
    // socket took it, which may be after the remote saw it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::unique_lock lock(answerer_events_.mu);
    while ((*transceiver)->sender()->GetStats()->packets_sent != answerer_events_.rtp.size() + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      answerer_events_.cv.wait_for(lock, 10ms);
    }
    EXPECT_EQ((*transceiver)->sender()->GetStats()->packets_sent, answerer_events_.rtp.size() + 1);
  }
  const TransportStats transport = offerer_->GetTransportStats();
  EXPECT_FALSE(transport.srtp_profile.empty());
  EXPECT_GT(transport.bytes_sent, 5000u + 3000u + 2500u);
  EXPECT_GT(transport.bytes_received, 0u);
  ASSERT_EQ(offerer_->GetOutboundRtpStats().size(), 1u);

  // Stopping unbinds the track: later samples go nowhere.
  (*transceiver)->Stop();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(bindings, (std::vector<std::string>{"bind", "unbind"}));
  }
  ASSERT_TRUE(track->WriteSample(Sample{frames[1], 33ms}).has_value());
  EXPECT_EQ((*transceiver)->sender()->GetStats()->frames_sent, 3u);
}

TEST_F(PeerPairTest, StatisticsAddUpAcrossThePair) {
  auto transceiver = offerer_->AddTransceiver(
      MediaKind::kVideo, TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(transceiver.has_value());
  auto track = std::make_shared<StaticSampleTrack>(
      CodecParameters{"video/VP8", 90000, 0, "", {}, 0}, "video", "screen");
  ASSERT_TRUE((*transceiver)->SetTrack(track).has_value());
  std::atomic<bool> bound{false};
  track->OnBind([&bound](const std::string&) { bound = true; });

  // Before any negotiation: only the transport, with nothing selected.
  {
    const stats::Report report = offerer_->GetStats();
    EXPECT_TRUE(report.All<stats::CandidatePair>().empty());
    EXPECT_TRUE(report.All<stats::OutboundRtp>().empty());
    ASSERT_EQ(report.All<stats::Transport>().size(), 1u);
    EXPECT_EQ(report.All<stats::Transport>()[0]->selected_candidate_pair_id, "");
    EXPECT_FALSE(stats::SelectedPairRoundTripTime(report).has_value());
  }

  Negotiate();
  ASSERT_TRUE(offerer_events_.WaitState(PeerState::kConnected));
  ASSERT_TRUE(WaitUntil(offerer_events_, [&] { return bound.load(); }));

  for (PeerConnection* pc : {offerer_.get(), answerer_.get()}) {
    ASSERT_TRUE(WaitUntil(offerer_events_, [&] {
      const stats::Report report = pc->GetStats();
      return !report.All<stats::CandidatePair>().empty() &&
             !report.All<stats::Transport>().empty() &&
             !report.All<stats::Transport>()[0]->srtp_cipher.empty();
    }));
  }
  for (PeerConnection* pc : {offerer_.get(), answerer_.get()}) {
    const stats::Report report = pc->GetStats();
    SCOPED_TRACE(pc == offerer_.get() ? "offerer" : "answerer");
    ASSERT_EQ(report.All<stats::Transport>().size(), 1u);
    const stats::Transport& transport = *report.All<stats::Transport>()[0];
    EXPECT_EQ(transport.dtls_state, "connected");
    EXPECT_EQ(transport.tls_version, "FEFD");
    EXPECT_FALSE(transport.srtp_cipher.empty());
    const auto* pair = report.Get<stats::CandidatePair>(transport.selected_candidate_pair_id);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->transport_id, transport.id);
    EXPECT_EQ(pair->state, "succeeded");
    EXPECT_TRUE(pair->nominated);
    EXPECT_GT(pair->bytes_sent, 0u);  // the DTLS handshake at least
    EXPECT_GT(pair->bytes_received, 0u);
    const auto* local = report.LocalCandidate(pair->local_candidate_id);
    const auto* remote = report.RemoteCandidate(pair->remote_candidate_id);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(remote, nullptr);
    for (const stats::Candidate* c : {local, remote}) {
      EXPECT_EQ(c->candidate_type, "host");
      EXPECT_EQ(c->address, "127.0.0.1");
      EXPECT_EQ(c->protocol, "udp");
      EXPECT_NE(c->port, 0);
      EXPECT_EQ(c->url, "");
    }
    // Every gathered candidate is listed once, all host on loopback.
    const auto candidates = report.All<stats::Candidate>();
    for (const stats::Candidate* c : candidates) {
      EXPECT_EQ(c->candidate_type, "host") << c->id;
      EXPECT_EQ(std::ranges::count(candidates, c->id, &stats::Candidate::id), 1) << c->id;
    }
  }
  {
    // Each side's selected pair is the other's, mirrored.
    const stats::Report a = offerer_->GetStats();
    const stats::Report b = answerer_->GetStats();
    const auto* pa =
        a.Get<stats::CandidatePair>(a.All<stats::Transport>()[0]->selected_candidate_pair_id);
    const auto* pb =
        b.Get<stats::CandidatePair>(b.All<stats::Transport>()[0]->selected_candidate_pair_id);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(a.LocalCandidate(pa->local_candidate_id)->port,
              b.RemoteCandidate(pb->remote_candidate_id)->port);
    EXPECT_EQ(a.RemoteCandidate(pa->remote_candidate_id)->port,
              b.LocalCandidate(pb->local_candidate_id)->port);
    EXPECT_GT(pa->packets_sent, 0u);
    EXPECT_GT(pa->packets_received, 0u);
    // libnice counts nothing of its own checks: absent, never zero.
    EXPECT_FALSE(pa->requests_received.has_value());
    EXPECT_FALSE(pa->responses_sent.has_value());
  }
  {
    // A remote mDNS candidate is listed as unresolved, never as present.
    const std::string name = "0b8f2a1c-7f15-4a0e-9d1e-0123456789ab.local";
    ASSERT_TRUE(answerer_
                    ->AddIceCandidate(ice::CandidateInit{
                        .candidate = "candidate:9 1 udp 2122260223 " + name + " 50002 typ host",
                        .sdp_mid = "0",
                        .sdp_mline_index = 0,
                        .username_fragment = ""})
                    .has_value());
    const stats::Report report = answerer_->GetStats();
    const auto candidates = report.All<stats::Candidate>();
    const auto mdns = std::ranges::find(candidates, name, &stats::Candidate::address);
    ASSERT_NE(mdns, candidates.end());
    EXPECT_TRUE((*mdns)->remote);
    EXPECT_FALSE((*mdns)->resolved);
    for (const stats::Candidate* c : candidates) {
      if (c != *mdns) {
        EXPECT_TRUE(c->resolved) << c->id;
      }
    }
  }

  const std::vector<rtp::testing::Bytes> frames = {rtp::testing::MakeVp8Frame(true, 5000, 1),
                                                   rtp::testing::MakeVp8Frame(false, 3000, 2),
                                                   rtp::testing::MakeVp8Frame(false, 2500, 3)};
  for (const auto& frame : frames) ASSERT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
  const uint32_t ssrc = (*transceiver)->ssrc();
  auto outbound = [&]() -> std::optional<stats::OutboundRtp> {
    const stats::Report report = offerer_->GetStats();
    const auto all = report.All<stats::OutboundRtp>();
    if (all.size() != 1) return std::nullopt;
    return *all[0];
  };
  ASSERT_TRUE(WaitUntil(answerer_events_, [&] {
    const auto out = outbound();
    std::lock_guard lock(answerer_events_.mu);
    uint64_t payload = 0;
    for (const auto& p : answerer_events_.rtp) payload += p.payload.size();
    return out && out->frames_sent == 3 && payload >= 5000u + 3000u + 2500u &&
           out->packets_sent == answerer_events_.rtp.size();
  }));
  {
    const stats::Report report = offerer_->GetStats();
    const auto* out = report.All<stats::OutboundRtp>()[0];
    EXPECT_EQ(out->ssrc, ssrc);
    EXPECT_EQ(out->kind, "video");
    EXPECT_EQ(out->mid, (*transceiver)->mid().value_or("?"));
    EXPECT_EQ(out->transport_id, report.All<stats::Transport>()[0]->id);
    EXPECT_EQ(out->retransmitted_packets_sent, 0u);
    EXPECT_EQ(out->nack_count, 0u);
    ASSERT_TRUE(out->target_bitrate.has_value());
    EXPECT_GT(*out->target_bitrate, 0);
    const auto* codec = report.Get<stats::Codec>(out->codec_id);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->mime_type, "video/VP8");
    EXPECT_EQ(codec->payload_type, 96);
    EXPECT_EQ(codec->clock_rate, 90000u);
    // What the receiver got, octet for octet.
    std::lock_guard lock(answerer_events_.mu);
    uint64_t payload = 0, header = 0;
    for (const auto& p : answerer_events_.rtp) {
      payload += p.payload.size();
      header += p.Size() - p.payload.size();
    }
    EXPECT_EQ(out->bytes_sent, payload);
    EXPECT_EQ(out->header_bytes_sent, header);
    EXPECT_GE(payload, 5000u + 3000u + 2500u);
  }

  // The receiver answers the first sender report; the round trip it gives
  // becomes the pair's.
  ASSERT_TRUE(answerer_events_.Wait([&] { return !answerer_events_.sender_reports.empty(); }));
  rtcp::ReportBlock block{.ssrc = ssrc, .fraction_lost = 64, .cumulative_lost = 3, .jitter = 900};
  {
    std::lock_guard lock(answerer_events_.mu);
    const auto& [sr, at] = answerer_events_.sender_reports.front();
    EXPECT_EQ(sr.sender_ssrc, ssrc);
    block.last_sr = static_cast<uint32_t>(sr.ntp_time >> 16);
    block.delay_since_last_sr =
        rtcp::DurationToCompactNtp(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - at));
  }
  const rtcp::Packet rr = rtcp::ReceiverReport{.sender_ssrc = 1, .report_blocks = {block}};
  ASSERT_TRUE(answerer_->SendRtcp({&rr, 1}).has_value());
  ASSERT_TRUE(WaitUntil(offerer_events_, [&] {
    return !offerer_->GetStats().All<stats::RemoteInboundRtp>().empty();
  }));
  {
    const stats::Report report = offerer_->GetStats();
    const auto* in = report.All<stats::RemoteInboundRtp>()[0];
    const auto* out = report.All<stats::OutboundRtp>()[0];
    EXPECT_EQ(in->ssrc, ssrc);
    EXPECT_EQ(in->local_id, out->id);
    EXPECT_EQ(out->remote_id, in->id);
    EXPECT_EQ(in->codec_id, out->codec_id);
    EXPECT_EQ(in->packets_lost, 3);
    EXPECT_DOUBLE_EQ(in->fraction_lost, 0.25);
    EXPECT_DOUBLE_EQ(in->jitter, 0.01);
    ASSERT_TRUE(in->round_trip_time.has_value());
    EXPECT_GT(*in->round_trip_time, 0);
    EXPECT_LT(*in->round_trip_time, 1.0);
    EXPECT_EQ(in->round_trip_time_measurements, 1u);
    const auto* pair = report.Get<stats::CandidatePair>(
        report.All<stats::Transport>()[0]->selected_candidate_pair_id);
    ASSERT_NE(pair, nullptr);
    ASSERT_TRUE(pair->current_round_trip_time.has_value());
    EXPECT_DOUBLE_EQ(*pair->current_round_trip_time, *in->round_trip_time);
    EXPECT_EQ(stats::SelectedPairRoundTripTime(report), pair->current_round_trip_time);
  }

  // What one side sent the other received, byte for byte, once the path is
  // quiet between sender reports.
  ASSERT_TRUE(WaitUntil(offerer_events_, [&] {
    const stats::Report a = offerer_->GetStats();
    const stats::Report b = answerer_->GetStats();
    const auto* pa =
        a.Get<stats::CandidatePair>(a.All<stats::Transport>()[0]->selected_candidate_pair_id);
    const auto* pb =
        b.Get<stats::CandidatePair>(b.All<stats::Transport>()[0]->selected_candidate_pair_id);
    return pa && pb && pa->bytes_sent == pb->bytes_received &&
           pb->bytes_sent == pa->bytes_received &&
           a.All<stats::Transport>()[0]->bytes_sent == pa->bytes_sent;
  }));

  // A trickled candidate of another type is listed once, as given.
  const ice::CandidateInit srflx{
      .candidate = "candidate:9 1 udp 1686052607 192.0.2.7 40000 typ srflx raddr 0.0.0.0 rport 0",
      .sdp_mid = "0",
      .sdp_mline_index = 0,
      .username_fragment = ""};
  ASSERT_TRUE(offerer_->AddIceCandidate(srflx).has_value());
  ASSERT_TRUE(offerer_->AddIceCandidate(srflx).has_value());
  const stats::Report report = offerer_->GetStats();
  int found = 0;
  for (const stats::Candidate* c : report.All<stats::Candidate>()) {
    if (c->address != "192.0.2.7") continue;
    ++found;
    EXPECT_TRUE(c->remote);
    EXPECT_EQ(c->candidate_type, "srflx");
    EXPECT_EQ(c->port, 40000);
    EXPECT_EQ(c->protocol, "udp");
    EXPECT_EQ(c->priority, 1686052607u);
  }
  EXPECT_EQ(found, 1);
}

TEST_F(PeerPairTest, ClosingThePeerUnbindsItsTracks) {
  auto transceiver = offerer_->AddTransceiver(
      MediaKind::kVideo, TransceiverInit{sdp::Direction::kSendOnly, {"screen"}});
  ASSERT_TRUE(transceiver.has_value());
  auto track = std::make_shared<StaticSampleTrack>(
      CodecParameters{"video/VP8", 90000, 0, "", {}, 0}, "video", "s");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hooks;
  track->OnBind([&](const std::string&) {
    std::lock_guard lock(mu);
    hooks.push_back("bind");
    cv.notify_all();
  });
  track->OnUnbind([&](const std::string&) {
    std::lock_guard lock(mu);
    hooks.push_back("unbind");
    cv.notify_all();
  });
  ASSERT_TRUE((*transceiver)->SetTrack(track).has_value());
  Negotiate();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !hooks.empty(); }));
  }
  offerer_->Close();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(hooks, (std::vector<std::string>{"bind", "unbind"}));
  }
  // The track goes on by itself: its writes succeed and reach nobody.
  const auto frame = rtp::testing::MakeVp8Frame(true, 800);
  EXPECT_TRUE(track->WriteSample(Sample{frame, 33ms}).has_value());
}

}  // namespace
}  // namespace qv::rtc::peer
