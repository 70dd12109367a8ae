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

sdp::SessionDescription ParsedFixture(const std::string& name) {
  auto parsed = sdp::Parse(Fixture(name));
  EXPECT_TRUE(parsed.has_value()) << name;
  return parsed ? *parsed : sdp::SessionDescription{};
}

LocalParameters Local() {
  LocalParameters local;
  local.ice_ufrag = "hUfr";
  local.ice_pwd = "hostpasswordhostpassword";
  local.fingerprint = std::string(95, 'A');
  local.session_id = "4611686018427387904";
  local.cname = "hostcname";
  return local;
}

const std::vector<sdp::Feedback> kVideoFeedback = {
    {"nack", std::nullopt}, {"nack", "pli"}, {"transport-cc", std::nullopt}};

CodecParameters DescRow(std::string mime, std::string fmtp, uint8_t pt) {
  return CodecParameters{std::move(mime), 90000, 0, std::move(fmtp), kVideoFeedback, pt};
}

const CodecParameters kDescVp8 = DescRow("video/VP8", "", 96);
const CodecParameters kDescH264 = DescRow(
    "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 109);
const CodecParameters kDescH264High = DescRow(
    "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 119);

LocalMedia Video(std::string mid, sdp::Direction direction, std::vector<CodecParameters> codecs,
                 bool preferred = false) {
  LocalMedia m;
  m.mid = std::move(mid);
  m.kind = MediaKind::kVideo;
  m.direction = direction;
  m.codecs = std::move(codecs);
  m.preferred = preferred;
  m.ssrc = 12345678;
  m.stream_id = "screen";
  m.track_id = "primary";
  return m;
}

std::function<const LocalMedia*(std::string_view)> Lookup(const std::vector<LocalMedia>& media) {
  return [&media](std::string_view mid) -> const LocalMedia* {
    for (const auto& m : media) {
      if (m.mid == mid) return &m;
    }
    return nullptr;
  };
}

TEST(LocalDescriptionTest, DirectionsFollowTheOffer) {
  using D = sdp::Direction;
  struct Case {
    D local, offered, answer;
  };
  const Case cases[] = {
      {D::kSendOnly, D::kRecvOnly, D::kSendOnly}, {D::kSendRecv, D::kRecvOnly, D::kSendOnly},
      {D::kSendOnly, D::kSendRecv, D::kSendOnly}, {D::kSendOnly, D::kSendOnly, D::kInactive},
      {D::kRecvOnly, D::kSendOnly, D::kRecvOnly}, {D::kSendRecv, D::kInactive, D::kInactive},
      {D::kInactive, D::kSendRecv, D::kInactive}, {D::kSendRecv, D::kSendRecv, D::kSendRecv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sdp::ToString(c.local)) + " to " +
                 std::string(sdp::ToString(c.offered)));
    EXPECT_EQ(AnswerDirection(c.local, c.offered), c.answer);
  }
}

TEST(LocalDescriptionTest, AnswersAChromiumDataOfferWithTheDataSectionOnly) {
  const auto offer = ParsedFixture("chromium_datachannels_offer.sdp");
  auto answer = BuildAnswer(offer, Local(), nullptr);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  auto reparsed = sdp::Parse(sdp::Write(*answer));
  ASSERT_TRUE(reparsed.has_value()) << reparsed.error().Text();
  EXPECT_EQ(*reparsed, *answer);
  ASSERT_EQ(answer->media.size(), 1u);
  const auto& data = answer->media[0];
  EXPECT_EQ(data.Mid(), offer.media[0].Mid());
  EXPECT_EQ(data.Setup(), sdp::SetupRole::kActive);
  EXPECT_EQ(data.IceUfrag(), "hUfr");
  EXPECT_EQ(data.SctpPort(), 5000);
  EXPECT_EQ(data.MaxMessageSize(), 262144u);
  EXPECT_EQ(BundleTag(*answer), "0");
}

TEST(LocalDescriptionTest, AnswersChromiumVideoWithTheTransceiversCodecs) {
  const auto offer = ParsedFixture("chromium_video_recvonly_offer.sdp");
  const std::string video_mid(offer.media[0].Mid().value_or(""));
  auto offered = offer.media[0].Codecs();
  ASSERT_TRUE(offered.has_value());
  const auto offered_pt = [&](const CodecParameters& row) {
    for (const auto& c : *offered) {
      if (CodecsMatch(row, c)) return c.payload_type;
    }
    ADD_FAILURE() << "the fixture offers no " << row.mime_type;
    return uint8_t{0};
  };

  struct Case {
    std::string name;
    std::vector<LocalMedia> media;
    std::vector<std::string> want_codecs;  // names in answer order; empty: refused
    sdp::Direction want_direction;
  };
  const Case cases[] = {
      {"no transceiver refuses the section", {}, {}, sdp::Direction::kInactive},
      {"engine rows in the offer's order",
       {Video(video_mid, sdp::Direction::kSendOnly, {kDescH264, kDescVp8})},
       {"VP8", "H264"},
       sdp::Direction::kSendOnly},
      {"one preference gives one row",
       {Video(video_mid, sdp::Direction::kSendOnly, {kDescH264}, true)},
       {"H264"},
       sdp::Direction::kSendOnly},
      {"a receive-only transceiver answers inactive",
       {Video(video_mid, sdp::Direction::kRecvOnly, {kDescVp8})},
       {"VP8"},
       sdp::Direction::kInactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = BuildAnswer(offer, Local(), Lookup(c.media));
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    ASSERT_EQ(answer->media.size(), offer.media.size());
    const auto& video = answer->media[0];
    EXPECT_EQ(video.Mid(), video_mid);
    if (c.want_codecs.empty()) {
      EXPECT_EQ(video.port, 0);
      EXPECT_EQ(answer->BundleGroups().at(0), std::vector<std::string>{"1"});
      continue;
    }
    EXPECT_NE(video.port, 0);
    EXPECT_EQ(answer->BundleGroups().at(0), (std::vector<std::string>{video_mid, "1"}));
    EXPECT_EQ(video.GetDirection(), c.want_direction);
    auto codecs = video.Codecs();
    ASSERT_TRUE(codecs.has_value());
    std::vector<std::string> names;
    for (const auto& codec : *codecs) names.push_back(codec.name);
    EXPECT_EQ(names, c.want_codecs);
    // Payload types are the offer's.
    for (const auto& codec : *codecs) {
      const CodecParameters& row = codec.name == "VP8" ? kDescVp8 : kDescH264;
      EXPECT_EQ(codec.payload_type, offered_pt(row)) << codec.name;
    }
    auto ssrcs = video.Ssrcs();
    ASSERT_TRUE(ssrcs.has_value());
    if (c.want_direction == sdp::Direction::kSendOnly) {
      ASSERT_FALSE(ssrcs->empty());
      EXPECT_EQ(ssrcs->front().ssrc, 12345678u);
      auto msids = video.Msids();
      ASSERT_TRUE(msids.has_value());
      ASSERT_EQ(msids->size(), 1u);
      EXPECT_EQ(msids->front().stream_id, "screen");
    } else {
      EXPECT_TRUE(ssrcs->empty()) << "a section the host does not send on names no SSRC";
    }
    // The transport-wide sequence extension is kept with the offer's id.
    auto extmaps = video.Extmaps();
    ASSERT_TRUE(extmaps.has_value());
    EXPECT_TRUE(std::ranges::any_of(*extmaps, [](const sdp::Extmap& e) {
      return e.uri.find("transport-wide-cc") != std::string::npos;
    }));
  }
}

TEST(LocalDescriptionTest, RefusesOffersWithNothingAcceptable) {
  auto offer = ParsedFixture("chromium_video_recvonly_offer.sdp");
  std::erase_if(offer.media,
                [](const sdp::MediaDescription& m) { return m.media == "application"; });
  // A transceiver whose only codec the offer lacks.
  const std::vector<LocalMedia> media = {
      Video("0", sdp::Direction::kSendOnly,
            {DescRow("video/H264", "packetization-mode=1;profile-level-id=58001f", 100)})};
  EXPECT_FALSE(BuildAnswer(offer, Local(), Lookup(media)).has_value());

  auto nomid = ParsedFixture("chromium_datachannels_offer.sdp");
  sdp::RemoveAttributes(nomid.media[0].attributes, "mid");
  EXPECT_FALSE(BuildAnswer(nomid, Local(), nullptr).has_value());
}

TEST(LocalDescriptionTest, OffersKeepNegotiatedSectionsAndAppendNewOnes) {
  const auto offer = ParsedFixture("chromium_video_recvonly_offer.sdp");
  std::vector<LocalMedia> media = {
      Video("0", sdp::Direction::kSendOnly, {kDescVp8, kDescH264High})};
  auto answer = BuildAnswer(offer, Local(), Lookup(media));
  ASSERT_TRUE(answer.has_value());

  // A second video transceiver and a new ufrag (an ICE restart).
  media.push_back(Video("2", sdp::Direction::kSendOnly, {kDescVp8}));
  LocalParameters again = Local();
  again.ice_ufrag = "new1";
  auto reoffer = BuildOffer(&*answer, again, media, false);
  ASSERT_TRUE(reoffer.has_value()) << reoffer.error().Text();
  ASSERT_EQ(reoffer->media.size(), 3u);
  EXPECT_EQ(reoffer->media[0].Mid(), "0");
  EXPECT_EQ(reoffer->media[1].Mid(), "1");
  EXPECT_EQ(reoffer->media[2].Mid(), "2");
  for (const auto& section : reoffer->media) {
    SCOPED_TRACE(std::string(section.Mid().value_or("")));
    EXPECT_EQ(section.Setup(), sdp::SetupRole::kActPass);
    EXPECT_EQ(section.IceUfrag(), "new1");
  }
  EXPECT_EQ(reoffer->BundleGroups().at(0), (std::vector<std::string>{"0", "1", "2"}));
  auto codecs = reoffer->media[0].Codecs();
  ASSERT_TRUE(codecs.has_value());
  ASSERT_EQ(codecs->size(), 2u);
  EXPECT_EQ((*codecs)[1].payload_type, 119);

  // A stopped transceiver's section is refused, the others stay.
  media[0].stopped = true;
  auto stopped = BuildOffer(&*reoffer, again, media, false);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->media[0].port, 0);
  EXPECT_EQ(stopped->BundleGroups().at(0), (std::vector<std::string>{"1", "2"}));
}

constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// The id each media section of `description` gives `uri`, 0 where it has none.
std::vector<uint16_t> IdsOf(const sdp::SessionDescription& description, std::string_view uri) {
  std::vector<uint16_t> ids;
  for (const auto& section : description.media) {
    if (section.port == 0 || IsDataSection(section)) continue;
    auto rows = section.Extmaps();
    EXPECT_TRUE(rows.has_value());
    uint16_t id = 0;
    for (const auto& row : rows ? *rows : std::vector<sdp::Extmap>{}) {
      if (row.uri == uri) id = row.id;
    }
    ids.push_back(id);
  }
  return ids;
}

TEST(LocalDescriptionTest, OffersGiveEachExtensionOneIdAcrossTheBundle) {
  struct Case {
    std::string name;
    std::vector<uint16_t> drop_remote_ids;  // extmap rows removed from the remote offer
    uint16_t want_transport_cc;
    uint16_t want_mid;
  };
  const std::vector<Case> cases = {
      // The remote's ids stay, for the sections it offered and those we add.
      {"remote ids kept", {}, 4, 9},
      // An extension the remote never offered takes an id nobody uses: not
      // 1..3 (the remote's for other extensions), not 4 (ours for the
      // sequence); 9 is free once its row is gone.
      {"new extension avoids every id in use", {9}, 4, 9},
      // Both new: the lowest two ids free in either description.
      {"both new", {4, 9}, 4, 9},
      {"both new, low ids free", {1, 2, 4, 9}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = ParsedFixture("chromium_video_recvonly_offer.sdp");
    for (auto& section : offer.media) {
      std::erase_if(section.attributes, [&](const sdp::Attribute& a) {
        if (a.key != "extmap") return false;
        const uint16_t id = static_cast<uint16_t>(std::stoi(a.value.value_or("0")));
        return std::ranges::find(c.drop_remote_ids, id) != c.drop_remote_ids.end();
      });
    }
    std::vector<LocalMedia> media = {Video("0", sdp::Direction::kSendOnly, {kDescVp8})};
    auto answer = BuildAnswer(offer, Local(), Lookup(media));
    ASSERT_TRUE(answer.has_value());
    // Two more video senders added by the host, one offer.
    media.push_back(Video("2", sdp::Direction::kSendOnly, {kDescVp8}));
    media.push_back(Video("3", sdp::Direction::kSendOnly, {kDescVp8}));
    auto reoffer = BuildOffer(&*answer, Local(), media, false, &offer);
    ASSERT_TRUE(reoffer.has_value()) << reoffer.error().Text();
    EXPECT_EQ(IdsOf(*reoffer, kTransportCcUri), std::vector<uint16_t>(3, c.want_transport_cc));
    EXPECT_EQ(IdsOf(*reoffer, kMidUri), std::vector<uint16_t>(3, c.want_mid));
    // An offer made from that offer's settled state keeps them.
    auto again = BuildOffer(&*reoffer, Local(), media, false, &offer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(IdsOf(*again, kTransportCcUri), std::vector<uint16_t>(3, c.want_transport_cc));
    EXPECT_EQ(IdsOf(*again, kMidUri), std::vector<uint16_t>(3, c.want_mid));
  }
}

TEST(LocalDescriptionTest, FirstOfferHasTheTransceiversAndADataSection) {
  const std::vector<LocalMedia> media = {Video("0", sdp::Direction::kSendOnly, {kDescVp8})};
  auto offer = BuildOffer(nullptr, Local(), media, true);
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->media.size(), 2u);
  EXPECT_EQ(offer->media[0].media, "video");
  EXPECT_EQ(offer->media[1].media, "application");
  EXPECT_EQ(offer->media[1].Mid(), "1");
  EXPECT_FALSE(BuildOffer(nullptr, Local(), {}, false).has_value());
}

}  // namespace
}  // namespace qv::rtc::peer
