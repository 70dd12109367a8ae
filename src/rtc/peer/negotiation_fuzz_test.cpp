// The negotiation script harness under the normal build: scripts that reach
// each signaling state, broken ones, and the seed folder replayed.
#define QV_FUZZ_NO_ENTRY_POINT
#include "rtc/peer/negotiation_fuzz.cc"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::rtc::peer::fuzz {
namespace {

using jsep::SignalingState;

std::vector<uint8_t> Steps(std::initializer_list<uint8_t> ops) { return ops; }

std::vector<uint8_t> WithText(std::vector<uint8_t> ops, const std::string& text) {
  ops.push_back(static_cast<uint8_t>(text.size() >> 8));
  ops.push_back(static_cast<uint8_t>(text.size()));
  ops.insert(ops.end(), text.begin(), text.end());
  return ops;
}

std::vector<uint8_t> Then(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string BrowserOffer() {
  return ReadFile(std::filesystem::path(QV_SOURCE_DIR) /
                  "src/rtc/sdp/testdata/chromium_datachannels_offer.sdp");
}

TEST(NegotiationFuzzTest, ScriptsReachEachState) {
  const auto offer = WithText({kRemoteOffer}, BrowserOffer());
  ASSERT_GT(offer.size(), 100u);
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    SignalingState want;
  } kCases[] = {
      {"nothing", {}, SignalingState::kStable},
      {"a remote offer", offer, SignalingState::kHaveRemoteOffer},
      {"answered", Then(offer, Steps({kLocalAnswer, 0})), SignalingState::kStable},
      {"pranswered", Then(offer, Steps({kLocalPranswer, 1})), SignalingState::kHaveLocalPranswer},
      {"rolled back", Then(offer, Steps({kRemoteRollback})), SignalingState::kStable},
      {"a local offer", Steps({kAddTransceiver, 0, kLocalOffer, 0}),
       SignalingState::kHaveLocalOffer},
      {"answered by our peer", Steps({kWantData, kLocalOffer, 1, kPeer, 0, kPeer, 2}),
       SignalingState::kStable},
      {"offered by our peer", Steps({kPeer, 3, kPeer, 1}), SignalingState::kHaveRemoteOffer},
      {"a remote answer while stable is refused", WithText({kRemoteAnswer}, BrowserOffer()),
       SignalingState::kStable},
      {"not SDP", WithText({kRemoteOffer}, "v=0\r\nm=\r\n\xff"), SignalingState::kStable},
      {"a text longer than the input", Steps({kRemoteOffer, 0xff, 0xff, 'v', '='}),
       SignalingState::kStable},
      {"a candidate before any description", WithText({kCandidate, 0}, "candidate:1\nuf\n0"),
       SignalingState::kStable},
      // Found by the fuzzer: a rollback from the side that did not offer
      // returned to stable with the other side's offer still pending.
      {"a remote rollback withdraws the host's offer",
       Steps({kAddTransceiver, 0, kLocalOffer, 0, kRemoteRollback}), SignalingState::kStable},
      {"a local rollback withdraws the remote offer", Then(offer, Steps({kLocalRollback})),
       SignalingState::kStable},
      {"and the host offers again", Then(offer, Steps({kLocalRollback, kLocalOffer, 0})),
       SignalingState::kHaveLocalOffer},
      {"opcodes past the table wrap", Steps({kOpCount + kLocalOffer, 0}),
       SignalingState::kHaveLocalOffer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunNegotiationScript(c.input), c.want);
  }
}

TEST(NegotiationFuzzTest, SeedsRunClean) {
  const auto folder =
      std::filesystem::path(QV_SOURCE_DIR) / "src/rtc/peer/testdata/fuzz/negotiation";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string input = ReadFile(entry.path());
    RunNegotiationScript(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace qv::rtc::peer::fuzz
