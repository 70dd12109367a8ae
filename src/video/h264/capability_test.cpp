#include "video/h264/capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec.h"

namespace qv::video {
namespace {

constexpr platform::H264Level k1{10, false};
constexpr platform::H264Level k3_1{31, false};
constexpr platform::H264Level k5_2{52, false};

// What browsers put in their H.264 rows, as they send them.
TEST(ParseH264CapabilityTest, BrowserOffers) {
  const struct {
    const char* name;
    const char* line;
    const char* plid;
    const char* sub_profile;
    platform::H264Level level;
    int packetization_mode;
    std::int64_t max_fs;
    std::vector<std::string> unsupported;
  } kCases[] = {
      {"chrome baseline pm1",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
       "42001f",
       "baseline",
       k3_1,
       1,
       0,
       {}},
      {"chrome baseline pm0",
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f",
       "42001f",
       "baseline",
       k3_1,
       0,
       0,
       {}},
      {"chrome constrained baseline pm1",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       "42e01f",
       "constrained-baseline",
       k3_1,
       1,
       0,
       {}},
      {"chrome constrained baseline pm0",
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
       "42e01f",
       "constrained-baseline",
       k3_1,
       0,
       0,
       {}},
      {"chrome main pm1",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
       "4d001f",
       "main",
       k3_1,
       1,
       0,
       {}},
      {"chrome main pm0",
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f",
       "4d001f",
       "main",
       k3_1,
       0,
       0,
       {}},
      {"chrome high pm1",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
       "64001f",
       "high",
       k3_1,
       1,
       0,
       {}},
      {"chrome high pm0",
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=64001f",
       "64001f",
       "high",
       k3_1,
       0,
       0,
       {}},
      {"chrome high 5.2 pm1",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
       "640034",
       "high",
       k5_2,
       1,
       0,
       {}},
      {"chrome high 5.2 pm0",
       "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=640034",
       "640034",
       "high",
       k5_2,
       0,
       0,
       {}},
      {"firefox with max-fs and max-fr",
       "max-fs=12288;max-fr=60;profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-"
       "mode=1",
       "42e01f",
       "constrained-baseline",
       k3_1,
       1,
       12288,
       {"max-fr"}},
      {"whole attribute line",
       "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1",
       "42e01f",
       "constrained-baseline",
       k3_1,
       1,
       0,
       {}},
      {"upper case and blanks",
       "  profile-level-id=42E01F; packetization-mode=1 ",
       "42e01f",
       "constrained-baseline",
       k3_1,
       1,
       0,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseH264Capability(c.line);
    ASSERT_TRUE(cap.has_value()) << cap.error().Text();
    EXPECT_EQ(cap->profile_level_id, c.plid);
    EXPECT_FALSE(cap->profile_level_id_absent);
    EXPECT_EQ(cap->sub_profile, c.sub_profile);
    EXPECT_EQ(cap->level, c.level);
    EXPECT_EQ(cap->receiver_max_level, c.level);
    EXPECT_EQ(cap->packetization_mode, c.packetization_mode);
    EXPECT_FALSE(cap->packetization_mode_absent);
    EXPECT_EQ(cap->max_fs, c.max_fs);
    EXPECT_EQ(cap->unsupported_extensions, c.unsupported);
    EXPECT_TRUE(cap->Parsed());
  }
}

TEST(ParseH264CapabilityTest, AttributeLineAndParameterTextParseAlike) {
  auto line = ParseH264Capability("a=fmtp:96 profile-level-id=42e01f;packetization-mode=1");
  auto text = ParseH264Capability("profile-level-id=42E01F; packetization-mode=1");
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*line, *text);
  EXPECT_EQ(line->profile_idc, 0x42);
  EXPECT_EQ(line->constraint_flags, 0xe0);
  EXPECT_TRUE(line->level_asymmetry_absent);
  // A tab also ends the payload type; a line with none keeps nothing.
  auto tabbed = ParseH264Capability("A=FMTP:96\tprofile-level-id=64001f");
  ASSERT_TRUE(tabbed.has_value());
  EXPECT_EQ(tabbed->sub_profile, "high");
  auto bare = ParseH264Capability("a=fmtp:96");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->profile_level_id_absent);
}

TEST(ParseH264CapabilityTest, EmptyTextIsTheDefault) {
  for (const char* text : {"", "   ", ";;", " ; ", "\u00a0\t"}) {
    SCOPED_TRACE(text);
    auto cap = ParseH264Capability(text);
    ASSERT_TRUE(cap.has_value()) << cap.error().Text();
    EXPECT_EQ(cap->profile_level_id, "42000a");
    EXPECT_TRUE(cap->profile_level_id_absent);
    EXPECT_EQ(cap->sub_profile, "baseline");
    EXPECT_EQ(cap->level, k1);
    EXPECT_EQ(cap->receiver_max_level, k1);
    EXPECT_TRUE(cap->packetization_mode_absent);
    EXPECT_TRUE(cap->level_asymmetry_absent);
    EXPECT_FALSE(cap->max_recv_level_present);
  }
}

TEST(ParseH264CapabilityTest, Accepted) {
  const struct {
    const char* name;
    const char* text;
    const char* sub_profile;
    platform::H264Level level;
    platform::H264Level receiver_max;
  } kCases[] = {
      {"same value twice, case differs", "profile-level-id=42e01f;profile-level-id=42E01F",
       "constrained-baseline", k3_1, k3_1},
      {"high 3.1", "profile-level-id=64001f", "high", k3_1, k3_1},
      {"baseline 1b by level_idc 9", "profile-level-id=420009", "baseline", {9, true}, {9, true}},
      {"constrained baseline 1b by set3",
       "profile-level-id=42f00b",
       "constrained-baseline",
       {11, true},
       {11, true}},
      {"max-recv-level raises the receiver", "profile-level-id=42e01f;max-recv-level=e034",
       "constrained-baseline", k3_1, k5_2},
      {"names are case-insensitive", "PROFILE-LEVEL-ID=64001F;Packetization-Mode=1", "high", k3_1,
       k3_1},
      {"explicit plus sign", "profile-level-id=42e01f;packetization-mode=+1",
       "constrained-baseline", k3_1, k3_1},
      {"unknown parameters ignored",
       "profile-level-id=42e01f;sprop-parameter-sets=Z0IAH5ZUBQHs,aM4G4g==", "constrained-baseline",
       k3_1, k3_1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseH264Capability(c.text);
    ASSERT_TRUE(cap.has_value()) << cap.error().Text();
    EXPECT_EQ(cap->sub_profile, c.sub_profile);
    EXPECT_EQ(cap->level, c.level);
    EXPECT_EQ(cap->receiver_max_level, c.receiver_max);
    EXPECT_EQ(cap->max_recv_level_present, !(c.receiver_max == c.level));
  }
  auto onebee = ParseH264Capability("profile-level-id=42f00b");
  ASSERT_TRUE(onebee.has_value());
  EXPECT_EQ(onebee->level.Rank(), 105);
}

TEST(ParseH264CapabilityTest, LimitsAndExtensions) {
  auto fs = ParseH264Capability("profile-level-id=42e01f;max-fs=8160;max-mbps=244800");
  ASSERT_TRUE(fs.has_value()) << fs.error().Text();
  EXPECT_EQ(fs->max_fs, 8160);
  EXPECT_EQ(fs->max_mbps, 244800);
  EXPECT_TRUE(fs->unsupported_extensions.empty());

  auto ext = ParseH264Capability(
      "profile-level-id=42e01f;max-smbps=1;max-br=5000;max-cpb=1;Max-DPB=2;max-fs=3600");
  ASSERT_TRUE(ext.has_value()) << ext.error().Text();
  EXPECT_EQ(ext->unsupported_extensions,
            (std::vector<std::string>{"max-br", "max-cpb", "max-dpb", "max-smbps"}));

  // The limits are checked against the receiver's maximum, not the level.
  auto recv = ParseH264Capability("profile-level-id=42e01f;max-recv-level=e028;max-fs=8192");
  ASSERT_TRUE(recv.has_value()) << recv.error().Text();
  EXPECT_EQ(recv->max_fs, 8192);
  auto too_small = ParseH264Capability("profile-level-id=42e01f;max-recv-level=e028;max-fs=8000");
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().Text(), "max-fs 8000 is below Level 4.0 MaxFS 8192");
}

TEST(ParseH264CapabilityTest, Refused) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"profile-level-id", "malformed H.264 fmtp parameter \"profile-level-id\""},
      {"packetization-mode=1; =1", "malformed H.264 fmtp parameter \"=1\""},
      {"profile-level-id=42e01f;profile-level-id=42001f",
       "conflicting duplicate H.264 fmtp parameter \"profile-level-id\""},
      {"Foo=1;foo=2", "conflicting duplicate H.264 fmtp parameter \"foo\""},
      {"profile-level-id=42e01", "invalid H.264 profile-level-id \"42e01\": expected 6 hex digits"},
      {"profile-level-id=42e01g",
       "invalid H.264 profile-level-id \"42e01g\": encoding/hex: invalid byte: U+0067 'g'"},
      {"profile-level-id=640c1f", "unsupported H.264 sub-profile 640c"},
      {"profile-level-id=f4001f", "unsupported H.264 sub-profile f400"},
      {"profile-level-id=640009", "unsupported H.264 level 09 for profile 64"},
      {"profile-level-id=42f009", "unsupported H.264 level 09 for profile 42"},
      {"profile-level-id=42e03f", "unsupported H.264 level 3f for profile 42"},
      {"packetization-mode=", "empty H.264 packetization-mode"},
      {"packetization-mode=one", "invalid H.264 packetization-mode \"one\""},
      {"packetization-mode=1.0", "invalid H.264 packetization-mode \"1.0\""},
      {"packetization-mode=99999999999999999999",
       "invalid H.264 packetization-mode \"99999999999999999999\""},
      {"packetization-mode=-1", "negative H.264 packetization-mode -1"},
      {"packetization-mode=-9223372036854775808",
       "negative H.264 packetization-mode -9223372036854775808"},
      {"packetization-mode=3", "unsupported H.264 packetization-mode 3"},
      {"level-asymmetry-allowed=2", "invalid H.264 level-asymmetry-allowed 2"},
      {"level-asymmetry-allowed=", "empty H.264 level-asymmetry-allowed"},
      {"profile-level-id=42e01f;max-recv-level=e01",
       "invalid max-recv-level \"e01\": expected 4 hex digits"},
      {"profile-level-id=42e01f;max-recv-level=e0zz",
       "invalid max-recv-level \"e0zz\": encoding/hex: invalid byte: U+007A 'z'"},
      {"profile-level-id=42e01f;max-recv-level=e834",
       "invalid max-recv-level \"e834\": reserved profile-iop bits set"},
      {"profile-level-id=4d001f;max-recv-level=2034",
       "unsupported max-recv-level sub-profile 4d20"},
      {"profile-level-id=42e01f;max-recv-level=e03f",
       "unsupported max-recv-level 3f for profile 42"},
      {"profile-level-id=42e01f;max-recv-level=8034",
       "max-recv-level sub-profile \"baseline\" does not match profile-level-id "
       "\"constrained-baseline\""},
      {"profile-level-id=42e01f;max-recv-level=e01f",
       "max-recv-level 3.1 must be higher than profile-level-id level 3.1"},
      {"profile-level-id=42e01f;max-recv-level=e01e",
       "max-recv-level 3.0 must be higher than profile-level-id level 3.1"},
      {"profile-level-id=42e01f;max-fs=3000", "max-fs 3000 is below Level 3.1 MaxFS 3600"},
      {"profile-level-id=42e01f;max-mbps=100", "max-mbps 100 is below Level 3.1 MaxMBPS 108000"},
      {"profile-level-id=42e01f;max-fs=", "empty H.264 max-fs"},
      {"profile-level-id=42e01f;max-mbps=-5", "negative H.264 max-mbps -5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto cap = ParseH264Capability(c.text);
    ASSERT_FALSE(cap.has_value());
    EXPECT_EQ(cap.error().Text(), c.want);
  }
}

TEST(ParseH264CapabilityTest, HexErrorStaysRecognisable) {
  auto cap = ParseH264Capability("profile-level-id=42e01g");
  ASSERT_FALSE(cap.has_value());
  // The cause is the hex decoder's own error, kept by %w.
  ASSERT_EQ(cap.error().Causes().size(), 1u);
  EXPECT_EQ(cap.error().Causes()[0].Text(), HexDecode("42e01g").error().Text());
}

TEST(AssumeH264ReceiverCeilingTest, WidensOnlyPlainAsymmetricOffers) {
  const struct {
    const char* name;
    const char* text;
    bool assumed;
  } kCases[] = {
      {"chrome", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", true},
      {"chrome pm0", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
       false},
      {"no packetization-mode", "level-asymmetry-allowed=1;profile-level-id=42e01f", false},
      {"no asymmetry", "packetization-mode=1;profile-level-id=42e01f", false},
      {"asymmetry 0", "level-asymmetry-allowed=0;packetization-mode=1;profile-level-id=42e01f",
       false},
      {"already 5.2", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
       false},
      {"max-fs",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;max-fs=3600", false},
      {"max-mbps",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;max-mbps=108000",
       false},
      {"max-recv-level",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;max-recv-level=e028",
       false},
      {"other max- parameter",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;max-fr=60", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cap = ParseH264Capability(c.text);
    ASSERT_TRUE(cap.has_value()) << cap.error().Text();
    const H264Capability out = AssumeH264ReceiverCeiling(*cap);
    EXPECT_EQ(out.receiver_max_level_assumed, c.assumed);
    if (c.assumed) {
      EXPECT_EQ(out.receiver_max_level, k5_2);
      H264Capability rest = out;
      rest.receiver_max_level = cap->receiver_max_level;
      rest.receiver_max_level_assumed = false;
      EXPECT_EQ(rest, *cap);  // nothing else changes
    } else {
      EXPECT_EQ(out, *cap);
    }
  }
}

}  // namespace
}  // namespace qv::video
