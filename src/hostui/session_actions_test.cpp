#include "hostui/session_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/scoped_temp_dir.h"
#include "hostui/test_fakes.h"
#include "services/filetransfer/host.h"
#include "signaling/client.h"
#include "testing/log_capture.h"

namespace qv::hostui {
namespace {

using namespace std::chrono_literals;
using fakes::FakeEffects;
using fakes::FakeSessionClient;

// The controller as the actions see it, recording the steps it was asked
// for in order.
class ActionsFakeHost final : public ActionsHost {
 public:
  std::shared_ptr<SessionClient> CurrentClient() override { return current; }
  bool Quitting() override { return quitting; }
  std::shared_ptr<Effects> WindowEffects() override { return effects; }
  std::string SessionCode() override { return code; }
  std::string FileDestination() override { return destination; }
  std::shared_ptr<SessionClient> ClearSessionForEnd() override {
    steps.push_back("clear_session");
    return current;
  }
  std::shared_ptr<SessionClient> DropClient() override {
    steps.push_back("drop_client");
    return std::exchange(current, nullptr);
  }
  void ReconnectStatus() override { steps.push_back("reconnect_status"); }
  void StartConnect() override { steps.push_back("start_connect"); }
  void RestartCancelled() override { steps.push_back("restart_cancelled"); }
  void PreApprovalCleared() override { steps.push_back("preapproval_cleared"); }
  void AudioStatus(bool granted, bool capturing, bool paused, bool off) override {
    steps.push_back(Sprintf("audio %t %t %t %t", granted, capturing, paused, off));
  }
  void FileOfferFailed(const std::string& reason) override {
    steps.push_back("file_failed " + reason);
  }
  void Changed() override { ++changes; }

  std::shared_ptr<SessionClient> current;
  bool quitting = false;
  std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
  std::string code;
  std::string destination;
  std::vector<std::string> steps;
  int changes = 0;
};

class SessionActionsTest : public ::testing::Test {
 protected:
  SessionActionsTest() {
    host_.current = client_;
    auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    EXPECT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    root_ = (tmp_->path() / "Downloads").string();
    std::filesystem::create_directories(root_ + "/Zelmiranth/s1");
  }

  SessionActions::Options Options() {
    SessionActions::Options o;
    o.download_root = [this]() -> Result<std::string> { return root_; };
    o.keep_awake_acquire = [this] {
      ++holds_;
      return [this] { ++releases_; };
    };
    return o;
  }

  FakeClock clock_;
  ActionsFakeHost host_;
  std::shared_ptr<FakeSessionClient> client_ = std::make_shared<FakeSessionClient>();
  std::optional<ScopedTempDir> tmp_;
  std::string root_;
  int holds_ = 0;
  int releases_ = 0;
  qv::test::LogCapture log_;
  SessionActions actions_{host_, clock_, Options()};
};

TEST_F(SessionActionsTest, ReceivedFilesFolderStaysBeneathTheDefaultFolder) {
  const std::string base = root_ + "/Zelmiranth";
  std::filesystem::create_directory_symlink("/etc", base + "/link");
  const struct {
    const char* name;
    std::string destination;
    std::string want;  // "": refused
  } kCases[] = {
      {"default", "", base},
      {"file in a session folder", base + "/s1/report.pdf", base + "/s1"},
      {"file in the folder itself", base + "/report.pdf", base},
      {"relative session folder", "Zelmiranth/s1", base + "/s1"},
      {"missing session folder", "Zelmiranth/s2", base + "/s2"},
      {"dot-dot out of the folder", "Zelmiranth/../../../etc", ""},
      {"dot-dot that stays inside", "Zelmiranth/s1/../s1", ""},
      {"dot-dot in an absolute name", base + "/../../x/f", ""},
      {"absolute elsewhere", "/etc/passwd", ""},
      {"the Downloads folder", root_ + "/f.txt", ""},
      {"a sibling of the folder", "Zelmiranth2/s1", ""},
      {"relative elsewhere", "Other/x", ""},
      {"through a symbolic link", base + "/link/passwd", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ReceivedFilesFolder(root_, c.destination);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(Is(got.error(), ErrFolderOutsideDownloads()));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(SessionActionsTest, OpenFolderRefusesADestinationOutsideTheFolder) {
  host_.destination = "../../etc";
  actions_.OpenFolder();
  EXPECT_TRUE(host_.effects->opened.empty());
  EXPECT_TRUE(log_.Has("[FILE] open folder: hostui: folder outside the received files"));

  host_.destination = root_ + "/Zelmiranth/s1/a.txt";
  actions_.OpenFolder();
  EXPECT_EQ(host_.effects->opened, std::vector<std::string>{root_ + "/Zelmiranth/s1"});
}

// The file row names why the offer failed, not always a changed session.
TEST_F(SessionActionsTest, FailedFileOfferGivesItsReasonWord) {
  const struct {
    const char* name;
    bool no_client;
    std::optional<Error> error;
    std::string want;  // "": no failure
  } kCases[] = {
      {"offered", false, std::nullopt, ""},
      {"no client", true, std::nullopt, "no_connection"},
      {"session changed", false, signaling::ErrFileOfferChanged(), "session_changed"},
      {"no longer approved", false, filetransfer::ErrOfferNotApproved(), "not_approved"},
      {"not a file", false, filetransfer::ErrOfferNotRegularFile(), "not_a_file"},
      {"too large", false, filetransfer::ErrOfferTooLarge(), "too_large"},
      {"busy", false, filetransfer::ErrOfferBusy(), "busy"},
      {"unreadable", false, Error::New("open /x: permission denied"), "unreadable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host_.steps.clear();
    client_->offer_error = c.error;
    FileOffer offer;
    if (!c.no_client) {
      auto begun = actions_.BeginFileOffer();
      ASSERT_TRUE(begun.has_value());
      offer = *begun;
    }
    actions_.SendFileFor(offer, "/home/u/a.txt");
    if (c.want.empty()) {
      EXPECT_TRUE(host_.steps.empty());
    } else {
      EXPECT_EQ(host_.steps, std::vector<std::string>{"file_failed " + c.want});
    }
  }
  host_.current.reset();
  auto none = actions_.BeginFileOffer();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no connection");
}

TEST_F(SessionActionsTest, CopiedMarkEndsTwoSecondsAfterTheFirstCopy) {
  host_.code = "12345678";
  actions_.CopyCode();
  EXPECT_EQ(host_.effects->copied, std::vector<std::string>{"12345678"});
  EXPECT_TRUE(actions_.Copied());
  clock_.Advance(1500ms);
  actions_.CopyCode();
  clock_.Advance(499ms);
  EXPECT_TRUE(actions_.Copied());
  clock_.Advance(1ms);
  EXPECT_FALSE(actions_.Copied());
  // A later copy shows the mark again for its own 2 seconds.
  actions_.CopyCode();
  clock_.Advance(1999ms);
  EXPECT_TRUE(actions_.Copied());
  clock_.Advance(1ms);
  EXPECT_FALSE(actions_.Copied());

  host_.effects->copy_error = Error::New("no clipboard");
  actions_.CopyCode();
  EXPECT_FALSE(actions_.Copied());
  EXPECT_TRUE(log_.Has("[UI] copy code: no clipboard"));
}

TEST_F(SessionActionsTest, EndAndReconnectAnswerThroughTheClientAfterTheLock) {
  actions_.SetPreApprovalKeepAwake(true);
  actions_.SetPreApprovalKeepAwake(true);
  EXPECT_EQ(holds_, 1);
  actions_.End();
  EXPECT_EQ(host_.steps, std::vector<std::string>{"clear_session"});
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"revoke_and_close 2s"});
  EXPECT_EQ(releases_, 1);

  client_->ClearCalls();
  host_.steps.clear();
  actions_.Reconnect();
  EXPECT_EQ(client_->Calls(), std::vector<std::string>{"close"});
  EXPECT_EQ(host_.steps,
            (std::vector<std::string>{"drop_client", "reconnect_status", "start_connect"}));
  EXPECT_EQ(releases_, 1);
}

TEST_F(SessionActionsTest, AudioStatusOnlyFromTheCurrentClient) {
  auto old_client = std::make_shared<FakeSessionClient>();
  actions_.HandleAudioStatus(old_client, true, true, false, false);
  EXPECT_TRUE(host_.steps.empty());
  actions_.HandleAudioStatus(client_, true, false, false, true);
  EXPECT_EQ(host_.steps, std::vector<std::string>{"audio true false false true"});
  host_.quitting = true;
  actions_.HandleAudioStatus(client_, true, true, true, true);
  EXPECT_EQ(host_.steps.size(), 1u);
}

TEST_F(SessionActionsTest, PreApprovalIsNotInThisBuild) {
  auto armed = actions_.ArmPreApproval(2h);
  ASSERT_FALSE(armed.has_value());
  EXPECT_EQ(armed.error().Text(), "preapproval is not part of this build");
  auto offered = actions_.OfferPreApprovalArming([] { return std::make_pair(2h, true); });
  ASSERT_FALSE(offered.has_value());
  EXPECT_TRUE(actions_.OfferPreApprovalArming([] { return std::make_pair(2h, false); }));
}

}  // namespace
}  // namespace qv::hostui
