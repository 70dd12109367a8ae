#include "hostui/update_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "foundation/i18n/i18n.h"
#include "testing/http_test_server.h"
#include "testing/wait_until.h"

namespace qv::hostui {
namespace {

using test::HttpTestServer;

constexpr char kMacPath[] = "/api/downloads/latest/macos-universal";
constexpr char kNewBuild[] = "20260301T120000Z";

// Well-formed metadata of a newer build of the one artifact the update
// tables list besides Windows'.
std::string MacMetadata() {
  return R"({"id":"macos-universal","kind":"portable-host","platform":"darwin",)"
         R"("arch":"universal","build_id":"20260301T120000Z","built_at":"2026-03-01T12:00:00Z",)"
         R"("file_name":"Zelmiranth-mac.dmg","size_bytes":1000,"sha256":")" +
         std::string(64, 'a') +
         R"(","download_path":"/api/downloads/file/macos-universal/20260301T120000Z"})";
}

buildinfo::Version Running(std::string platform) {
  return buildinfo::Version{.product = "Quorvane",
                            .version = "20260101T000000Z",
                            .build_id = "20260101T000000Z",
                            .build_time_utc = "2026-01-01T00:00:00Z",
                            .platform = std::move(platform),
                            .arch = "amd64",
                            .development = false};
}

// A service whose metadata endpoint answers `reply` for every request.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void Serve(std::string reply) {
    server_ = std::make_unique<HttpTestServer>(
        [reply = std::move(reply)](const HttpTestServer::Request&) {
          return HttpTestServer::Reply{reply};
        });
    ASSERT_NE(server_->port(), 0);
  }

  std::unique_ptr<UpdateChecker> Checker(buildinfo::Version version, std::string server_url = "") {
    UpdateHooks hooks;
    hooks.notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
    };
    hooks.language = [this] {
      std::lock_guard lock(mu_);
      return language_;
    };
    hooks.upgrade_blocked = [this] {
      std::lock_guard lock(mu_);
      return blocked_;
    };
    hooks.quitting = [this] {
      std::lock_guard lock(mu_);
      return quitting_;
    };
    hooks.open_url = [this](const std::string& url) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      if (open_fails_) return Fail(Error::New("no browser"));
      return {};
    };
    return std::make_unique<UpdateChecker>(
        clock_,
        UpdateCheckerOptions{
            .server_url = server_url.empty() ? server_->SignalingURL() : server_url,
            .version = std::move(version),
            .metadata_path = kMacPath},
        std::move(hooks));
  }

  std::size_t RequestCount() const { return server_->Requests().size(); }

  FakeClock clock_;
  std::unique_ptr<HttpTestServer> server_;
  std::mutex mu_;
  int notified_ = 0;
  std::string language_ = "en";
  bool blocked_ = false;
  bool quitting_ = false;
  bool open_fails_ = false;
  std::vector<std::string> opened_;
};

TEST_F(UpdateServiceTest, OffersOnlyTheRunningPlatformsOwnArtifact) {
  Serve(HttpTestServer::JsonResponse(200, MacMetadata()));
  const struct {
    const char* platform;
    std::string candidate;
    std::string version;
    std::size_t requests;  // the probe, and the check proper when the platform has an artifact
  } kCases[] = {
      {"darwin", "download", kNewBuild, 2},
      // No Linux row in the update tables: not available, no banner, and
      // the check line says the service answered.
      {"linux", "", "", 1},
  };
  std::size_t before = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.platform);
    auto checker = Checker(Running(c.platform));
    checker->RunQuietUpdateCheck();
    const UpdateView view = checker->View();
    EXPECT_EQ(view.candidate, c.candidate);
    EXPECT_EQ(view.version, c.version);
    EXPECT_TRUE(view.check_done);
    EXPECT_TRUE(view.check_ok);
    EXPECT_EQ(checker->UpdateDownloadURL().has_value(), !c.candidate.empty());
    EXPECT_EQ(RequestCount() - before, c.requests);
    before = RequestCount();
  }
}

TEST_F(UpdateServiceTest, FailedChecksAreQuiet) {
  std::string padded = MacMetadata();
  padded.insert(1, std::string(16384 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 16384u);
  const struct {
    const char* name;
    std::string reply;
    bool development;
    std::string server_path;  // the signaling URL's path
    bool done;
    bool ok;
    std::size_t requests;
  } kCases[] = {
      {"server error", HttpTestServer::Response(500, "{}"), false, "/ws", true, false, 1},
      {"not modified", HttpTestServer::Response(304), false, "/ws", true, false, 1},
      {"not JSON", HttpTestServer::JsonResponse(200, "<html>"), false, "/ws", true, false, 1},
      {"body at the limit", HttpTestServer::JsonResponse(200, padded), false, "/ws", true, true, 2},
      {"body over the limit", HttpTestServer::JsonResponse(200, padded + " "), false, "/ws", true,
       false, 1},
      {"development build", HttpTestServer::JsonResponse(200, MacMetadata()), true, "/ws", false,
       false, 0},
      {"server URL not /ws", HttpTestServer::JsonResponse(200, MacMetadata()), false, "/wss", false,
       false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Serve(c.reply);
    buildinfo::Version version = Running("darwin");
    version.development = c.development;
    auto checker = Checker(version, "ws://" + server_->Host() + c.server_path);
    checker->RunQuietUpdateCheck();
    const UpdateView view = checker->View();
    EXPECT_EQ(view.check_done, c.done);
    EXPECT_EQ(view.check_ok, c.ok);
    EXPECT_EQ(RequestCount(), c.requests);
  }
}

TEST_F(UpdateServiceTest, ChecksAreSpacedThirtySecondsApart) {
  Serve(HttpTestServer::JsonResponse(200, MacMetadata()));
  auto checker = Checker(Running("linux"));
  checker->RunQuietUpdateCheck();
  ASSERT_EQ(RequestCount(), 1u);
  clock_.Advance(std::chrono::seconds(29));
  checker->RunQuietUpdateCheck();
  EXPECT_EQ(RequestCount(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  checker->RunQuietUpdateCheck();
  EXPECT_EQ(RequestCount(), 2u);

  // One check at a time.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(checker->BeginUpdateCheck());
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(checker->BeginUpdateCheck());
}

TEST_F(UpdateServiceTest, ChecksAtStartAndEveryFourHoursUntilQuitting) {
  Serve(HttpTestServer::JsonResponse(200, MacMetadata()));
  auto checker = Checker(Running("linux"));
  checker->StartUpdateCheck();
  ASSERT_TRUE(server_->AwaitRequests(1));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));  // the loop waits for its tick
  clock_.Advance(UpdateChecker::kCheckPeriod - std::chrono::seconds(1));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  EXPECT_EQ(RequestCount(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_->AwaitRequests(2));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return notified_ == 2;
  }));
  ASSERT_TRUE(clock_.AwaitPendingTimers(1));
  {
    std::lock_guard lock(mu_);
    quitting_ = true;
  }
  clock_.Advance(UpdateChecker::kCheckPeriod);
  EXPECT_TRUE(test::WaitUntil([&] { return clock_.PendingTimers() == 0; }));
  EXPECT_EQ(RequestCount(), 2u);
  checker->Close();
}

TEST_F(UpdateServiceTest, UpgradeOpensTheOfficialDownload) {
  Serve(HttpTestServer::JsonResponse(200, MacMetadata()));
  const std::string want = server_->Origin() + "/api/downloads/file/macos-universal/" + kNewBuild;
  const struct {
    const char* name;
    bool blocked;
    bool fails;
    std::string language;
    std::vector<std::string> opened;
    std::string error;  // the error line afterwards
  } kCases[] = {
      {"opens", false, false, "en", {want}, ""},
      {"blocked by a session", true, false, "en", {}, ""},
      {"browser fails", false, true, "de", {want}, i18n::T("de", "host.download.pageFailed")},
      {"browser fails, language without a catalogue",
       false,
       true,
       "fr",
       {want},
       "Couldn’t open the download page."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      blocked_ = c.blocked;
      open_fails_ = c.fails;
      language_ = c.language;
      opened_.clear();
    }
    auto checker = Checker(Running("darwin"));
    checker->RunQuietUpdateCheck();
    ASSERT_EQ(checker->View().candidate, "download");
    checker->Upgrade();
    checker->Close();  // waits for the browser task
    const UpdateView view = checker->View();
    EXPECT_FALSE(view.action_in_flight);
    EXPECT_EQ(view.error_text, c.error);
    std::lock_guard lock(mu_);
    EXPECT_EQ(opened_, c.opened);
  }
}

TEST_F(UpdateServiceTest, DismissHidesForGoodAndClearsTheErrorLine) {
  Serve(HttpTestServer::JsonResponse(200, MacMetadata()));
  open_fails_ = true;
  auto checker = Checker(Running("darwin"));
  checker->RunQuietUpdateCheck();
  checker->Upgrade();
  ASSERT_TRUE(test::WaitUntil([&] { return !checker->View().error_text.empty(); }));
  EXPECT_EQ(checker->View().error_text, "Couldn’t open the download page.");
  checker->Retranslate("en", "es");
  EXPECT_EQ(checker->View().error_text, i18n::T("es", "host.download.pageFailed"));

  checker->DismissUpdate();
  UpdateView view = checker->View();
  EXPECT_TRUE(view.dismissed);
  EXPECT_EQ(view.error_text, "");
  // A later check keeps the banner hidden.
  clock_.Advance(std::chrono::minutes(1));
  checker->RunQuietUpdateCheck();
  EXPECT_TRUE(checker->View().dismissed);
}

TEST(VersionPartsTest, DevelopmentBuildsSayDeveloperBuild) {
  buildinfo::Version dev = Running("linux");
  dev.version = "dev";
  dev.build_id.clear();
  dev.build_time_utc.clear();
  dev.development = true;
  const struct {
    const char* lang;
    buildinfo::Version version;
    std::pair<std::string, std::string> want;
  } kCases[] = {
      {"en", Running("linux"), {"20260101T000000Z", "2026-01-01T00:00:00Z"}},
      {"xx", dev, {"developer build", ""}},
      {"de", dev, {i18n::T("de", "host.version.developerBuild"), ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(VersionParts(c.lang, c.version), c.want);
  }
}

}  // namespace
}  // namespace qv::hostui
