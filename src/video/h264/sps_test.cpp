#include "video/h264/sps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/json.h"

namespace qv::video {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ParseAnnexBSPSTest, FirstSPSOnly) {
  const struct {
    const char* name;
    Bytes stream;
    std::optional<SPSProfileLevel> want;
  } kCases[] = {
      {"four-byte start code", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f}, {{100, 0, 31}}},
      {"three-byte start code", {0, 0, 1, 0x67, 0x42, 0xe0, 0x1f}, {{66, 0xe0, 31}}},
      {"nal_ref_idc bits do not matter", {0, 0, 1, 0x27, 0x4d, 0x40, 0x28}, {{77, 0x40, 40}}},
      {"after an access unit delimiter",
       {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x64, 0, 0x28},
       {{100, 0, 40}}},
      {"leading garbage",
       {0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x33},
       {{100, 0, 51}}},
      {"first SPS has level 0, a good one follows",
       {0, 0, 1, 0x67, 0x64, 0x00, 0x00, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f},
       std::nullopt},
      {"first SPS has profile 0", {0, 0, 1, 0x67, 0x00, 0x00, 0x1f}, std::nullopt},
      {"forbidden bit", {0, 0, 1, 0xe7, 0x64, 0x00, 0x1f}, std::nullopt},
      {"SPS cut short", {0, 0, 0, 1, 0x67, 0x64, 0x00}, std::nullopt},
      {"three bytes", {0, 0, 1}, std::nullopt},
      {"start code and nothing after it", {0xaa, 0, 0, 0, 1}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"no start code", {0x67, 0x64, 0x00, 0x1f, 0x00, 0x00}, std::nullopt},
      {"only a PPS", {0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb}, std::nullopt},
      // The PPS runs up to the next start code; the scan resumes after its
      // header and still finds the SPS.
      {"PPS before SPS", {0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e}, {{66, 0xc0, 30}}},
      {"start code needs four bytes from p", {0, 0, 1, 0x67}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAnnexBSPS(c.stream), c.want);
  }
}

TEST(H264RBSPPrefixTest, RemovesEmulationPrevention) {
  const struct {
    const char* name;
    Bytes nal;
    std::size_t max;
    Bytes want;
  } kCases[] = {
      {"plain", {0x67, 0x64, 0x00, 0x28}, 16, {0x67, 0x64, 0x00, 0x28}},
      {"one escape", {0x67, 0x00, 0x00, 0x03, 0x01}, 16, {0x67, 0x00, 0x00, 0x01}},
      {"count restarts after an escape",
       {0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02},
       16,
       {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x02}},
      {"three zeros then an escape", {0x00, 0x00, 0x00, 0x03, 0x05}, 16, {0x00, 0x00, 0x00, 0x05}},
      {"03 after one zero stays", {0x67, 0x00, 0x03, 0x01}, 16, {0x67, 0x00, 0x03, 0x01}},
      {"capped", {1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4}},
      {"escape does not count toward the cap", {0, 0, 3, 1, 2}, 4, {0, 0, 1, 2}},
      {"empty", {}, 16, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264RBSPPrefix(c.nal, c.max), c.want);
  }
  // x264's 1080p SPS carries an escape inside its first 16 bytes.
  const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27,
                     0xe5, 0xc0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00};
  const Bytes rbsp = H264RBSPPrefix(sps, 16);
  ASSERT_EQ(rbsp.size(), 16u);
  EXPECT_EQ(rbsp[15], 0x00);  // the byte after the dropped 03
}

TEST(H264ProfileTest, NamesAndValidity) {
  const struct {
    const char* name;
    bool valid;
    const char* encoder;
  } kCases[] = {
      {"constrained-baseline", true, "H264_ConstrainedBaseline"},
      {"baseline", true, "H264_Baseline"},
      {"main", true, "H264_Main"},
      {"high", true, "H264_High"},
      {"", false, "H264_High"},
      {"High", false, "H264_High"},
      {"extended", false, "H264_High"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const H264Profile p(c.name);
    EXPECT_EQ(p.Valid(), c.valid);
    EXPECT_EQ(p.EncoderProfileName(), c.encoder);
  }
}

TEST(SPSProfileLevelTest, ProfileAndMatching) {
  const struct {
    SPSProfileLevel sps;
    const char* plid;
    const char* profile;
    std::vector<const char*> matches;  // of "", "constrained-baseline", "baseline", "main", "high"
  } kCases[] = {
      {{66, 0xe0, 31}, "42e01f", "constrained-baseline", {"constrained-baseline"}},
      {{66, 0x80, 31}, "42801f", "baseline", {"baseline"}},
      {{77, 0x40, 31}, "4d401f", "main", {"main"}},
      {{100, 0, 52}, "640034", "high", {"", "high"}},
      {{88, 0x80, 31}, "58801f", "", {}},
      {{110, 0, 40}, "6e0028", "", {}},
  };
  const char* const kProfiles[] = {"", "constrained-baseline", "baseline", "main", "high", "bogus"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plid);
    EXPECT_EQ(c.sps.ProfileLevelID(), c.plid);
    EXPECT_EQ(c.sps.Profile(), H264Profile(c.profile));
    for (const char* p : kProfiles) {
      SCOPED_TRACE(p);
      const bool want = std::find_if(c.matches.begin(), c.matches.end(), [&](const char* m) {
                          return std::string_view(m) == p;
                        }) != c.matches.end();
      EXPECT_EQ(c.sps.MatchesProfile(H264Profile(p)), want);
    }
  }
}

TEST(SPSProfileLevelTest, JSONKeys) {
  EXPECT_EQ(json::Write(SPSProfileLevelJSON({100, 0, 52})),
            R"({"profileIdc":100,"constraintFlags":0,"levelIdc":52})");
}

}  // namespace
}  // namespace qv::video
