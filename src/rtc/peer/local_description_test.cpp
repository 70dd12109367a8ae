#include "rtc/peer/local_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qv::rtc::peer {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/rtc/sdp/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LocalParameters Local() {
  LocalParameters local;
  local.ice_ufrag = "hUfr";
  local.ice_pwd = "hostpasswordhostpassword";
  local.fingerprint = std::string(95, 'A');
  local.session_id = "4611686018427387904";
  return local;
}

struct AnswerCase {
  std::string fixture;
  std::vector<std::string> bundled;  // mids the answer accepts, in order
};

TEST(LocalDescriptionTest, AnswersChromiumOffers) {
  const AnswerCase cases[] = {
      {"chromium_datachannels_offer.sdp", {"0"}},
      {"chromium_video_recvonly_offer.sdp", {"0", "1"}},
      {"chromium_ice_restart_offer.sdp", {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto offer = sdp::Parse(Fixture(c.fixture));
    ASSERT_TRUE(offer.has_value()) << offer.error().Text();
    auto answer = BuildAnswer(*offer, Local());
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    // The written answer parses back to the same description.
    auto reparsed = sdp::Parse(sdp::Write(*answer));
    ASSERT_TRUE(reparsed.has_value()) << reparsed.error().Text();
    EXPECT_EQ(*reparsed, *answer);

    ASSERT_EQ(answer->media.size(), offer->media.size());
    std::vector<std::string> accepted;
    for (size_t i = 0; i < answer->media.size(); ++i) {
      const auto& ours = answer->media[i];
      EXPECT_EQ(ours.media, offer->media[i].media);
      EXPECT_EQ(ours.Mid(), offer->media[i].Mid());
      if (ours.port == 0) {
        EXPECT_FALSE(ours.IceUfrag().has_value()) << "a refused section carries no transport";
        continue;
      }
      accepted.emplace_back(*ours.Mid());
      EXPECT_EQ(ours.Setup(), sdp::SetupRole::kActive);
      EXPECT_EQ(ours.IceUfrag(), "hUfr");
      if (ours.media == "application") {
        EXPECT_EQ(ours.SctpPort(), 5000);
        EXPECT_EQ(ours.MaxMessageSize(), 262144u);
        continue;
      }
      // A media section: inactive toward a receive-only offer, with only
      // codecs the host has, each with the offer's parameters.
      EXPECT_EQ(ours.GetDirection(), sdp::Direction::kInactive);
      auto codecs = ours.Codecs();
      ASSERT_TRUE(codecs.has_value());
      ASSERT_FALSE(codecs->empty());
      auto offered = offer->media[i].Codecs();
      ASSERT_TRUE(offered.has_value());
      for (const auto& codec : *codecs) {
        EXPECT_TRUE(codec.name == "VP8" || codec.name == "H264" || codec.name == "H265" || codec.name == "AV1")
            << codec.name;
        const auto same = std::ranges::find(*offered, codec.payload_type, &sdp::Codec::payload_type);
        ASSERT_NE(same, offered->end());
        EXPECT_EQ(codec, *same);
      }
    }
    EXPECT_EQ(accepted, c.bundled);
    ASSERT_EQ(answer->BundleGroups().size(), 1u);
    EXPECT_EQ(answer->BundleGroups()[0], c.bundled);
    EXPECT_EQ(BundleTag(*answer), c.bundled.front());
  }
}

TEST(LocalDescriptionTest, RefusesOffersWithoutAUsableDataSection) {
  auto offer = sdp::Parse(Fixture("chromium_video_recvonly_offer.sdp"));
  ASSERT_TRUE(offer.has_value());
  // Video without a codec the host has is refused; with the data section
  // gone nothing acceptable remains.
  std::erase_if(offer->media, [](const sdp::MediaDescription& m) { return m.media == "application"; });
  offer->media[0].formats = {"98"};
  auto refused = BuildAnswer(*offer, Local());
  EXPECT_FALSE(refused.has_value());

  auto nomid = sdp::Parse(Fixture("chromium_datachannels_offer.sdp"));
  ASSERT_TRUE(nomid.has_value());
  sdp::RemoveAttributes(nomid->media[0].attributes, "mid");
  EXPECT_FALSE(BuildAnswer(*nomid, Local()).has_value());
}

TEST(LocalDescriptionTest, RenegotiationOfferKeepsSectionsAndOffersActpass) {
  auto offer = sdp::Parse(Fixture("chromium_video_recvonly_offer.sdp"));
  ASSERT_TRUE(offer.has_value());
  auto answer = BuildAnswer(*offer, Local());
  ASSERT_TRUE(answer.has_value());
  LocalParameters again = Local();
  again.ice_ufrag = "new1";
  auto reoffer = BuildOffer(*answer, again);
  ASSERT_TRUE(reoffer.has_value());
  ASSERT_EQ(reoffer->media.size(), answer->media.size());
  for (size_t i = 0; i < reoffer->media.size(); ++i) {
    EXPECT_EQ(reoffer->media[i].Mid(), answer->media[i].Mid());
    EXPECT_EQ(reoffer->media[i].port == 0, answer->media[i].port == 0);
  }
  EXPECT_EQ(reoffer->media[1].Setup(), sdp::SetupRole::kActPass);
  EXPECT_EQ(reoffer->media[1].IceUfrag(), "new1");
}

}  // namespace
}  // namespace qv::rtc::peer
