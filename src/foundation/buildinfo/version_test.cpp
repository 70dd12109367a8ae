#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/stamp.h"
#include "foundation/buildinfo/update.h"
#include "foundation/buildinfo/version_internal.h"

namespace qv::buildinfo {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

system_clock::time_point At(std::chrono::year_month_day day,
                            std::chrono::nanoseconds since_midnight) {
  return std::chrono::sys_days(day) + since_midnight;
}

TEST(ParseStampTest, AcceptsOnlyAgreeingUTCStamps) {
  using std::chrono::December;
  const struct {
    const char* name;
    const char* time;
    const char* id;
    std::optional<system_clock::time_point> want;  // nullopt: fails with want_err
    const Error* want_err;
  } kCases[] = {
      {"release stamp", "2026-12-11T11:10:05Z", "20261211T111005Z",
       At(2026y / December / 11, 11h + 10min + 5s), nullptr},
      {"fraction of a second agrees with the whole second", "2026-12-11T11:10:05.999999999Z",
       "20261211T111005Z", At(2026y / December / 11, 11h + 10min + 5s + 999999999ns), nullptr},
      {"zero offset is not UTC", "2026-12-11T11:10:05+00:00", "20261211T111005Z", std::nullopt,
       &ErrBuildTimeNotUTC()},
      {"same instant in another zone", "2026-12-11T06:10:05-05:00", "20261211T111005Z",
       std::nullopt, &ErrBuildTimeNotUTC()},
      {"id one second off", "2026-12-11T11:10:05Z", "20261211T111006Z", std::nullopt,
       &ErrBuildTimeMismatch()},
      {"id one day off", "2026-12-12T11:10:05Z", "20261211T111005Z", std::nullopt,
       &ErrBuildTimeMismatch()},
      {"id lower-case z", "2026-12-11T11:10:05Z", "20261211T111005z", std::nullopt,
       &ErrInvalidBuildID()},
      {"id too short", "2026-12-11T11:10:05Z", "2026121T111005Z", std::nullopt,
       &ErrInvalidBuildID()},
      {"id with a letter", "2026-12-11T11:10:05Z", "2026121xT111005Z", std::nullopt,
       &ErrInvalidBuildID()},
      {"id with a trailing blank", "2026-12-11T11:10:05Z", "20261211T111005Z ", std::nullopt,
       &ErrInvalidBuildID()},
      {"no stamps at all: the id is checked first", "", "", std::nullopt, &ErrInvalidBuildID()},
      {"empty time", "", "20261211T111005Z", std::nullopt, &ErrInvalidBuildTime()},
      {"blank instead of T", "2026-12-11 11:10:05Z", "20261211T111005Z", std::nullopt,
       &ErrInvalidBuildTime()},
      {"month 13", "2026-13-11T11:10:05Z", "20261311T111005Z", std::nullopt,
       &ErrInvalidBuildTime()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseStamp(c.time, c.id);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().SameAs(*c.want_err)) << got.error().Text();
    }
  }
}

TEST(ParseStampTest, ErrorTexts) {
  EXPECT_EQ(ErrInvalidBuildID().Text(), "invalid build id");
  EXPECT_EQ(ErrInvalidBuildTime().Text(), "invalid build time");
  EXPECT_EQ(ErrBuildTimeNotUTC().Text(), "build time is not UTC");
  EXPECT_EQ(ErrBuildTimeMismatch().Text(), "build time and id disagree");
}

Version Release(std::string id, std::string time) {
  return Version{.product = "Quorvane",
                 .version = id,
                 .build_id = id,
                 .build_time_utc = std::move(time),
                 .platform = "linux",
                 .arch = "amd64",
                 .development = false};
}

Version Dev() {
  return Version{.product = "Quorvane",
                 .version = "dev",
                 .build_id = "",
                 .build_time_utc = "",
                 .platform = "linux",
                 .arch = "amd64",
                 .development = true};
}

TEST(VersionFromStampsTest, MissingOrInconsistentStampsMakeADevelopmentBuild) {
  const std::string kID = "20261211T111005Z";
  const std::string kTime = "2026-12-11T11:10:05Z";
  const std::string kSeal = ComposeSeal("windows-x64", kID);
  const struct {
    const char* name;
    std::string id, time, seal, windows_id;
    Version want;
  } kCases[] = {
      {"stamped, no seal", kID, kTime, "", "windows-x64", Release(kID, kTime)},
      {"stamped with its seal", kID, kTime, kSeal, "windows-x64", Release(kID, kTime)},
      {"no stamps", "", "", "", "windows-x64", Dev()},
      {"id without time", kID, "", "", "windows-x64", Dev()},
      {"time and id disagree", "20261211T111006Z", kTime, "", "windows-x64", Dev()},
      {"time with an offset", kID, "2026-12-11T11:10:05+00:00", "", "windows-x64", Dev()},
      {"seal of another build", kID, kTime, ComposeSeal("windows-x64", "20261211T111006Z"),
       "windows-x64", Dev()},
      {"seal of another artifact", kID, kTime, ComposeSeal("windows-x64-legacy", kID),
       "windows-x64", Dev()},
      {"seal with another label", kID, kTime, "x|Zelmiranth|windows-x64|" + kID, "windows-x64",
       Dev()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Stamps stamps{.build_id = c.id,
                        .build_time_utc = c.time,
                        .seal = c.seal,
                        .windows_artifact_id = c.windows_id,
                        .platform = "linux",
                        .arch = "amd64"};
    EXPECT_EQ(VersionFromStamps(stamps), c.want);
  }
}

TEST(VersionFromStampsTest, SealJoinsLabelBrandArtifactAndBuild) {
  EXPECT_EQ(ComposeSeal("windows-x64", "20261211T111005Z"),
            "quorvane-build-seal-v1|Zelmiranth|windows-x64|20261211T111005Z");
}

// The architecture this test itself was compiled for, independently of the
// build's mapping of CMAKE_SYSTEM_PROCESSOR.
constexpr const char* CompiledArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "";
#endif
}

TEST(CurrentTest, ReadsTheLinkedStampsAsTheBuildWasConfigured) {
  const Version v = Current();
  EXPECT_EQ(v.product, "Quorvane");
  EXPECT_EQ(v.platform, "linux");
  EXPECT_EQ(v.arch, CompiledArch());
  EXPECT_EQ(v, VersionFromStamps(LinkedStamps()));
#if QV_TEST_RELEASE_STAMP
  // -DQV_RELEASE_STAMP=ON: a real, self-consistent stamp of about now.
  EXPECT_FALSE(v.development);
  EXPECT_EQ(v.version, v.build_id);
  auto built = ParseStamp(v.build_time_utc, v.build_id);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_GT(*built, At(std::chrono::year(2024) / 1 / 1, 0s));
  EXPECT_LT(*built, system_clock::now() + 1min);
  EXPECT_EQ(LinkedStamps().seal, ComposeSeal(LinkedStamps().windows_artifact_id, v.build_id));
#else
  // The default: a development build.
  EXPECT_TRUE(v.development);
  EXPECT_EQ(v.version, "dev");
  EXPECT_EQ(v.build_id, "");
  EXPECT_EQ(v.build_time_utc, "");
#endif
}

TEST(CurrentTest, UpdateMetadataPathNamesTheWindowsArtifact) {
  EXPECT_EQ(LinkedStamps().windows_artifact_id, "windows-x64");
  EXPECT_EQ(UpdateMetadataPath(), "/api/downloads/latest/windows-x64");
}

TEST(VersionJSONTest, KeysInDeclaredOrderAndNothingOmitted) {
  EXPECT_EQ(json::Write(ToJSON(Release("20261211T111005Z", "2026-12-11T11:10:05Z"))),
            R"({"product":"Quorvane","version":"20261211T111005Z","buildId":"20261211T111005Z",)"
            R"("buildTimeUtc":"2026-12-11T11:10:05Z","platform":"linux","arch":"amd64",)"
            R"("development":false})");
  EXPECT_EQ(json::Write(ToJSON(Dev())),
            R"({"product":"Quorvane","version":"dev","buildId":"","buildTimeUtc":"",)"
            R"("platform":"linux","arch":"amd64","development":true})");
}

TEST(UpdateInfoJSONTest, VersionAndURLLeftOutWhenEmpty) {
  EXPECT_EQ(json::Write(ToJSON(UpdateInfo{})), R"({"available":false})");
  EXPECT_EQ(json::Write(ToJSON(UpdateInfo{
                .available = true,
                .version = "20261212T080000Z",
                .download_url = "https://h/api/downloads/file/macos-universal/20261212T080000Z"})),
            R"({"available":true,"version":"20261212T080000Z",)"
            R"("downloadUrl":"https://h/api/downloads/file/macos-universal/20261212T080000Z"})");
}

}  // namespace
}  // namespace qv::buildinfo
