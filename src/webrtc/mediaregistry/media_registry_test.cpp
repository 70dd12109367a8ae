#include "webrtc/mediaregistry/media_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::webrtc::mediaregistry {
namespace {

std::vector<std::uint64_t> PeerIds(const ProcessMediaSnapshot& s) {
  std::vector<std::uint64_t> ids;
  for (const auto& p : s.peers) ids.push_back(p.peer_id);
  return ids;
}

TEST(ProcessMediaRegistryTest, PeersAreListedUntilClosed) {
  ProcessMediaRegistry reg;
  const auto a = reg.RegisterPeer();
  const auto b = reg.RegisterPeer();
  const auto c = reg.RegisterPeer();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(c, 3u);
  reg.SetPeerState(b, "closing");
  reg.SetPeerState(c, "closed");
  reg.SetPeerState(c, "closing");  // a removed peer does not come back
  reg.SetPeerState(0, "closing");
  const auto snap = reg.Snapshot();
  EXPECT_EQ(PeerIds(snap), (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(snap.peers[0].state, "open");
  EXPECT_EQ(snap.peers[1].state, "closing");
  EXPECT_EQ(reg.RegisterPeer(), 4u);  // ids are never reused
}

TEST(ProcessMediaRegistryTest, ProducersOfUnregisteredPeersAreNotListed) {
  auto shared = std::make_shared<ProcessMediaRegistry>();
  auto& reg = *shared;
  EXPECT_EQ(reg.RegisterProducer({.peer_id = 0, .kind = "monitor"}), 0u);
  const PeerMedia unregistered{.registry = shared, .peer_id = 0};
  EXPECT_EQ(unregistered.RegisterProducer("monitor", 2, 1, 5, 1), 0u);
  EXPECT_EQ(PeerMedia{}.RegisterProducer("monitor", 2, 1, 5, 1), 0u);
  EXPECT_TRUE(reg.Snapshot().producers.empty());
}

TEST(ProcessMediaRegistryTest, ProducerLifeAndItsCountersInTheSnapshot) {
  auto shared = std::make_shared<ProcessMediaRegistry>();
  auto& reg = *shared;
  const PeerMedia peer{.registry = shared, .peer_id = reg.RegisterPeer()};
  const auto first = peer.RegisterProducer("monitor", 2, 7, 11, 3);
  const auto second = peer.RegisterProducer("primary", 1, 1, 0, 4);
  ASSERT_EQ(first, 1u);
  ASSERT_EQ(second, 2u);
  ObservedCounts counts{.phase = 1,
                        .in_flight = 1,
                        .peak_in_flight = 2,
                        .successful_writes = 40,
                        .failed_writes = 1,
                        .admission_denied = 3};
  peer.Observe(first, [&] { return counts; });
  peer.SetProducerState(first, "running");

  auto json = SnapshotJSON(reg.Snapshot());
  EXPECT_EQ(json["livePeers"], 1);
  EXPECT_EQ(json["liveProducers"], 2);
  const auto& p = json["producers"][0];
  EXPECT_EQ(p.dump(),
            R"({"producerId":1,"peerId":1,"monitorId":2,"trackId":7,"runId":11,"encoderId":3,)"
            R"("kind":"monitor","state":"running","sessionScopeId":1,"sessionScopeKnown":false,)"
            R"("scopeSource":"peer_fallback","phase":"publishing","inFlightWrites":1,)"
            R"("peakInFlightWrites":2,"successfulWrites":40,"failedWrites":1,"admissionDenied":3,)"
            R"("commitOrderRegressions":0,"monitorInFlightWrites":0,"monitorPeakInFlightWrites":0,)"
            R"("monitorOverlapWrites":0})");
  // Without an observation or a run id those keys are left out.
  const auto& q = json["producers"][1];
  EXPECT_FALSE(q.contains("runId"));
  EXPECT_FALSE(q.contains("phase"));
  EXPECT_EQ(q["state"], "starting");

  counts.phase = 2;  // read when the snapshot is taken
  EXPECT_EQ(reg.Snapshot().producers[0].phase, "draining");

  peer.SetProducerState(first, "closed");
  peer.SetProducerState(first, "running");  // gone for good
  const auto snap = reg.Snapshot();
  ASSERT_EQ(snap.producers.size(), 1u);
  EXPECT_EQ(snap.producers[0].producer_id, second);
}

TEST(ProcessMediaRegistryTest, PhaseNames) {
  const std::pair<int, std::string_view> cases[] = {{0, "preparing"}, {1, "publishing"},
                                                    {2, "draining"},  {3, "closed"},
                                                    {4, "unknown"},   {-1, "unknown"}};
  for (const auto& [phase, name] : cases) EXPECT_EQ(PhaseName(phase), name) << phase;
}

}  // namespace
}  // namespace qv::webrtc::mediaregistry
