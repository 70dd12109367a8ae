#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/peer_bridge_test_fixture.h"

namespace qv::signaling {
namespace {

using testing_fixture::FakePeer;
using Access = ClientTestAccess;

// A broker's backend as the controller would install it.
class FakeBackend : public webrtc::capturesource::DesktopBackend, public BrokerOutcomeReporter {
 public:
  std::optional<std::string> Target() const override { return target; }
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors() override {
    return Fail(Error::New("fake: no monitors"));
  }
  Result<std::unique_ptr<video::CaptureSource>> NewCapture(const video::CaptureConfig&) override {
    return Fail(Error::New("fake: no capture"));
  }
  std::pair<std::optional<Error>, bool> Outcome() const override { return {error, ok}; }

  std::optional<std::string> target = "own";
  std::optional<Error> error;
  bool ok = true;
};

// Answers a target but no outcome.
class TargetOnlyBackend final : public webrtc::capturesource::DesktopBackend {
 public:
  std::optional<std::string> Target() const override { return "own"; }
  Result<std::vector<video::MonitorInfo>> EnumerateMonitors() override {
    return Fail(Error::New("x"));
  }
  Result<std::unique_ptr<video::CaptureSource>> NewCapture(const video::CaptureConfig&) override {
    return Fail(Error::New("x"));
  }
};

class CaptureSourceTest : public testing_fixture::PeerBridgeTest {
 protected:
  SDPPayload OfferAsking(const std::string& source) {
    SDPPayload p = SignedOffer();
    p.start_capture_source = source;
    return p;
  }
  std::shared_ptr<FakePeer> Offer(const std::string& source) {
    const std::size_t n = Peers();
    DeliverOffer(OfferAsking(source));
    AwaitFrames("answer", n + 1);
    Settle();
    return PeerAt(n);
  }
  int CaptureLines() { return log_.Count("[CAPTURE]"); }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
};

TEST_F(CaptureSourceTest, WithoutABackendTheSourceStaysService) {
  start_usable_answer_ = true;  // eligibility alone keeps the source
  auto peer = Offer("session");
  EXPECT_EQ(client_->CommittedCaptureSource(), "service");
  EXPECT_EQ(CaptureLines(), 0);
  EXPECT_EQ(peer->cfg.capture_source, "service");
  EXPECT_FALSE(peer->cfg.capture_sources_v1);
  EXPECT_FALSE(peer->cfg.capture_console_v1);
  EXPECT_EQ(peer->cfg.desktop_backend, nullptr);
}

TEST_F(CaptureSourceTest, AFailedFirstFrameFallsBackOnceForTheApproval) {
  client_->SetDesktopBackend(backend_);
  start_usable_answer_ = true;
  first_frame_answer_ = Fail(Error::New("capture: no frame within 3s"));
  auto first = Offer("session");
  EXPECT_TRUE(
      log_.Has("[CAPTURE] start source=session first frame failed: capture: no frame "
               "within 3s"));
  EXPECT_TRUE(log_.Has("[CAPTURE] start source=service fallback=no_first_frame requested=session"));
  EXPECT_EQ(first->cfg.capture_source, "service");
  EXPECT_TRUE(first->cfg.capture_sources_v1);
  EXPECT_EQ(first->cfg.desktop_backend, backend_);

  // Already chosen: a second request changes nothing, even one that would
  // now succeed.
  first_frame_answer_ = {};
  const int lines = CaptureLines();
  auto second = Offer("session");
  EXPECT_EQ(CaptureLines(), lines);
  EXPECT_EQ(second->cfg.capture_source, "service");
  EXPECT_EQ(client_->CommittedCaptureSource(), "service");
}

TEST_F(CaptureSourceTest, StartRequestsNeedExactlySessionControlAndAUsableSource) {
  client_->SetDesktopBackend(backend_);
  start_usable_answer_ = true;
  EXPECT_EQ(Offer("Session")->cfg.capture_source, "service");
  EXPECT_EQ(Offer("console")->cfg.capture_source, "service");
  start_usable_answer_ = false;
  EXPECT_EQ(Offer("session")->cfg.capture_source, "service");
  start_usable_answer_ = true;
  Access::SetPermissions(*client_, {"view"});
  EXPECT_EQ(Offer("session")->cfg.capture_source, "service");
  EXPECT_EQ(CaptureLines(), 0);

  Access::SetPermissions(*client_, {"view", "control"});
  auto peer = Offer("session");
  EXPECT_EQ(peer->cfg.capture_source, "session");
  EXPECT_TRUE(log_.Has("[CAPTURE] start source=session requested_by=offer"));
  EXPECT_EQ(client_->CommittedCaptureSource(), "session");
}

TEST_F(CaptureSourceTest, CommitsCountOnlyForTheCurrentAttemptWithControl) {
  client_->SetDesktopBackend(backend_);
  std::vector<std::string> committed;
  client_->SetCaptureSourceCommittedHandler(
      [&](const std::string& source) { committed.push_back(source); });
  auto first = Offer("");
  auto second = Offer("");
  EXPECT_FALSE(first->cfg.commit_capture_source("console"));
  EXPECT_FALSE(first->cfg.capture_source_authorized());
  EXPECT_EQ(client_->CommittedCaptureSource(), "service");

  EXPECT_TRUE(second->cfg.capture_source_authorized());
  EXPECT_TRUE(second->cfg.commit_capture_source("console"));
  EXPECT_EQ(client_->CommittedCaptureSource(), "console");
  EXPECT_TRUE(second->cfg.commit_capture_source("bogus"));
  EXPECT_EQ(client_->CommittedCaptureSource(), "service");
  EXPECT_EQ(committed, (std::vector<std::string>{"console", "service"}));

  // A commit chose the source: a later offer's start request is no request.
  start_usable_answer_ = true;
  EXPECT_EQ(Offer("session")->cfg.capture_source, "service");

  Access::SetPermissions(*client_, {"view"});
  auto viewer = Offer("");
  EXPECT_FALSE(viewer->cfg.capture_source_authorized());
  EXPECT_FALSE(viewer->cfg.commit_capture_source("console"));
}

TEST_F(CaptureSourceTest, PrepareAndAbortGoToTheControllersHandlers) {
  client_->SetDesktopBackend(backend_);
  auto peer = Offer("");
  EXPECT_EQ(peer->cfg.prepare_capture_source("session"), nullptr);
  EXPECT_EQ(peer->cfg.prepare_capture_source("console"), backend_);
  auto prepared = std::make_shared<FakeBackend>();
  client_->SetCaptureSourcePrepareHandler(
      [&](const std::string&) -> std::shared_ptr<webrtc::capturesource::DesktopBackend> {
        return prepared;
      });
  EXPECT_EQ(peer->cfg.prepare_capture_source("console"), prepared);
  std::vector<std::string> aborted;
  client_->SetCaptureSourceAbortHandler([&](const std::string& s) { aborted.push_back(s); });
  peer->cfg.abort_capture_source("console");
  EXPECT_EQ(aborted, std::vector<std::string>{"console"});

  client_->NotifyCaptureSourceRetarget("attempting");
  EXPECT_EQ(events_.All().back(), "retarget:1:attempting");
}

TEST_F(CaptureSourceTest, TheWitnessNeedsAnOwnBrokerThatSucceeded) {
  auto watcher =
      clipboard::Watcher::New(clock_, clipboard::WatcherOptions{}, clipboard::PlatformDeps{});
  Access::SetClipboard(*client_, watcher);
  const struct {
    const char* name;
    std::function<std::shared_ptr<webrtc::capturesource::DesktopBackend>()> backend;
    bool want;
  } kCases[] = {
      {"no backend", [] { return nullptr; }, false},
      {"own and succeeded", [] { return std::make_shared<FakeBackend>(); }, true},
      {"console target",
       [] {
         auto b = std::make_shared<FakeBackend>();
         b->target = "console";
         return b;
       },
       false},
      {"no target",
       [] {
         auto b = std::make_shared<FakeBackend>();
         b->target.reset();
         return b;
       },
       false},
      {"outcome error",
       [] {
         auto b = std::make_shared<FakeBackend>();
         b->error = Error::New("broker: gone");
         return b;
       },
       false},
      {"outcome false",
       [] {
         auto b = std::make_shared<FakeBackend>();
         b->ok = false;
         return b;
       },
       false},
      {"no outcome", [] { return std::make_shared<TargetOnlyBackend>(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    watcher->SetBrokerLockWitness(!c.want);
    client_->SetDesktopBackend(c.backend());
    client_->RefreshBrokerLockWitness();
    EXPECT_EQ(watcher->BrokerLockWitness(), c.want);
  }

  // On the session source the broker vouches for nothing.
  client_->SetDesktopBackend(backend_);
  auto peer = Offer("");
  ASSERT_TRUE(peer->cfg.commit_capture_source("session"));
  EXPECT_FALSE(watcher->BrokerLockWitness());
  ASSERT_TRUE(peer->cfg.commit_capture_source("console"));
  EXPECT_TRUE(watcher->BrokerLockWitness());
  (void)watcher->Close();
}

// A watcher the confirmation attaches learns the witness at once.
class WitnessOnAttachTest : public CaptureSourceTest {
 protected:
  WitnessOnAttachTest() {
    client_.reset();
    new_clipboard_ = [this](clipboard::WatcherOptions o) {
      o.start = []() -> Result<void> { return {}; };
      made_ = clipboard::Watcher::New(clock_, std::move(o), clipboard::PlatformDeps{});
      return made_;
    };
    NewClient();
    link_ = Connected();
    Access::ApproveAs(*client_, "s1", "", std::nullopt);
  }
  std::shared_ptr<clipboard::Watcher> made_;
};

TEST_F(WitnessOnAttachTest, TheAttachedWatcherGetsTheWitness) {
  Access::SetBackend(*client_, backend_);
  link_->DeliverText(Frame("session_connected",
                           R"({"session_id":"s1","request_id":"req-1","admin_id":"admin-1",)"
                           R"("generation":4,"resume_proof":"proof-1"})"));
  ASSERT_TRUE(AwaitState("active", ""));
  ASSERT_NE(made_, nullptr);
  EXPECT_TRUE(made_->BrokerLockWitness());
  (void)made_->Close();
}

}  // namespace
}  // namespace qv::signaling
