#include "rtc/peer/fake_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace qv::rtc::peer {
namespace {

TEST(FakePeerTest, KeepsTheSignalingStateByTheJsepTable) {
  std::vector<jsep::SignalingState> states;
  Callbacks callbacks;
  callbacks.on_signaling_state = [&](jsep::SignalingState s) { states.push_back(s); };
  FakePeer peer(std::move(callbacks));
  peer.SetAnswerSdp("v=0 answer");

  ASSERT_TRUE(peer.SetRemoteDescription({jsep::SdpType::kOffer, "v=0 offer"}));
  auto answer = peer.CreateAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sdp, "v=0 answer");
  ASSERT_TRUE(peer.SetLocalDescription(*answer));
  // An answer in stable is refused, as the stack refuses it.
  EXPECT_FALSE(peer.SetRemoteDescription({jsep::SdpType::kAnswer, "late"}));

  ASSERT_TRUE(peer.SetLocalDescription(*peer.CreateOffer({.ice_restart = true})));
  EXPECT_TRUE(peer.PendingLocalDescription().has_value());
  ASSERT_TRUE(peer.SetLocalDescription({jsep::SdpType::kRollback, ""}));
  EXPECT_FALSE(peer.PendingLocalDescription().has_value());
  EXPECT_EQ(peer.LocalDescription()->sdp, "v=0 answer");

  EXPECT_EQ(states, (std::vector<jsep::SignalingState>{
                        jsep::SignalingState::kHaveRemoteOffer, jsep::SignalingState::kStable,
                        jsep::SignalingState::kHaveLocalOffer, jsep::SignalingState::kStable}));
  EXPECT_EQ(peer.calls(),
            (std::vector<std::string>{"SetRemoteDescription offer", "CreateAnswer",
                                      "SetLocalDescription answer", "SetRemoteDescription answer",
                                      "CreateOffer ice-restart", "SetLocalDescription offer",
                                      "SetLocalDescription rollback"}));
}

TEST(FakePeerTest, ScriptedFailureHitsOnlyTheNextCall) {
  FakePeer peer;
  peer.FailNext("SetRemoteDescription", Errorf("scripted"));
  auto first = peer.SetRemoteDescription({jsep::SdpType::kOffer, "x"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "scripted");
  EXPECT_EQ(peer.SignalingState(), jsep::SignalingState::kStable);
  EXPECT_TRUE(peer.SetRemoteDescription({jsep::SdpType::kOffer, "x"}));
}

TEST(FakePeerTest, ReplacedHandlersReceiveLaterEvents) {
  std::vector<std::string> seen;
  Callbacks callbacks;
  callbacks.on_connection_state = [&](PeerState s) {
    seen.push_back(Sprintf("old %s", PeerStateText(s)));
  };
  FakePeer peer(std::move(callbacks));
  peer.RaiseConnectionState(PeerState::kConnecting);
  peer.OnConnectionState([&](PeerState s) { seen.push_back(Sprintf("new %s", PeerStateText(s))); });
  peer.RaiseConnectionState(PeerState::kConnected);
  EXPECT_EQ(seen, (std::vector<std::string>{"old connecting", "new connected"}));
  EXPECT_EQ(peer.ConnectionState(), PeerState::kConnected);
}

TEST(FakePeerTest, DeliveredChannelCarriesScriptedTraffic) {
  std::shared_ptr<DataChannelSurface> got;
  Callbacks callbacks;
  callbacks.on_data_channel = [&](std::shared_ptr<DataChannelSurface> c) { got = c; };
  FakePeer peer(std::move(callbacks));
  FakeDataChannelInit init;
  init.label = "control_reliable";
  init.max_message_size = 4;
  auto channel = peer.DeliverDataChannel(init);
  ASSERT_EQ(got, channel);
  std::vector<std::string> received;
  got->OnMessage([&](sctp::Message m) { received.emplace_back(m.bytes.begin(), m.bytes.end()); });
  channel->RaiseText("ping");
  EXPECT_EQ(received, std::vector<std::string>{"ping"});

  ASSERT_TRUE(got->SendText("pong"));
  auto too_large = got->SendText("12345");
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(Is(too_large.error(), sctp::ErrMessageTooLarge()));
  ASSERT_EQ(channel->sent().size(), 1u);
  EXPECT_FALSE(channel->sent()[0].binary);

  int low = 0;
  got->SetBufferedAmountLowThreshold(10);
  got->OnBufferedAmountLow([&] { ++low; });
  channel->SetBufferedAmount(100);
  channel->SetBufferedAmount(10);
  channel->SetBufferedAmount(5);
  EXPECT_EQ(low, 1);

  got->Close();
  EXPECT_EQ(got->state(), sctp::DataChannelState::kClosing);
  EXPECT_FALSE(got->SendText("late"));
}

TEST(FakePeerTest, TransceiversAreTheStacksOwn) {
  MediaEngine engine;
  CodecParameters vp8;
  vp8.mime_type = "video/VP8";
  vp8.clock_rate = 90000;
  vp8.payload_type = 96;
  ASSERT_TRUE(engine.RegisterCodec(vp8, MediaKind::kVideo));
  FakePeer peer({}, engine);
  TransceiverInit send_only;
  send_only.direction = sdp::Direction::kSendOnly;
  auto t = peer.AddTransceiver(MediaKind::kVideo, send_only);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->SetCodecPreferences(engine.Codecs(MediaKind::kVideo)));
  EXPECT_EQ(peer.GetTransceivers().size(), 1u);
  peer.Close();
  EXPECT_TRUE(peer.closed());
  EXPECT_FALSE(peer.AddTransceiver(MediaKind::kVideo));
}

}  // namespace
}  // namespace qv::rtc::peer
