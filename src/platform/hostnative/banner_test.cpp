#include "platform/hostnative/banner.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "platform/hostnative/fake_banner_surface.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

TEST(BannerFrameTest, CentredAtTheTopOfTheWorkarea) {
  struct Case {
    const char* name;
    BannerRect workarea;
    BannerRect frame;
  };
  const Case cases[] = {
      {"wide monitor", {0, 0, 1920, 1080}, {700, 0, 520, 40}},
      {"panel above", {0, 27, 1920, 1053}, {700, 27, 520, 40}},
      {"second monitor", {1920, 0, 1280, 1024}, {2300, 0, 520, 40}},
      {"narrower than the banner", {0, 0, 300, 600}, {0, 0, 300, 40}},
      {"lower than the banner", {10, 5, 800, 30}, {150, 5, 520, 30}},
      {"odd slack rounds down", {0, 0, 521, 100}, {0, 0, 520, 40}},
      {"negative origin rounds down", {-1001, 0, 1001, 100}, {-761, 0, 520, 40}},
      {"empty", {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BannerFrameFor(c.workarea), c.frame) << c.name;
  }
}

TEST(BannerRectTest, OverlapNeedsPositiveArea) {
  const BannerRect banner{100, 0, 520, 40};
  struct Case {
    const char* name;
    BannerRect other;
    bool overlaps;
  };
  const Case cases[] = {
      {"over its middle", {300, 10, 50, 50}, true},
      {"one pixel of its corner", {619, 39, 10, 10}, true},
      {"touching its right edge", {620, 0, 100, 40}, false},
      {"touching its bottom edge", {100, 40, 520, 100}, false},
      {"zero width", {300, 0, 0, 40}, false},
      {"far away", {0, 300, 50, 50}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BannerRectsOverlap(banner, c.other), c.overlaps) << c.name;
    EXPECT_EQ(BannerRectsOverlap(c.other, banner), c.overlaps) << c.name;
  }
  EXPECT_TRUE(BannerRectContains({0, 0, 800, 600}, {140, 0, 520, 40}));
  EXPECT_FALSE(BannerRectContains({0, 0, 800, 600}, {300, 0, 520, 40}));
}

TEST(SystemOverlayPathTest, OnlyTheSevenExactPaths) {
  struct Case {
    std::string_view path;
    bool overlay;
  };
  const Case cases[] = {
      {"/System/Library/PrivateFrameworks/SkyLight.framework/Resources/WindowServer", true},
      {"/System/Library/PrivateFrameworks/SkyLight.framework/Versions/A/Resources/WindowServer",
       true},
      {"/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock", true},
      {"/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer", true},
      {"/System/Library/CoreServices/Spotlight.app/Contents/MacOS/Spotlight", true},
      {"/System/Library/CoreServices/ControlCenter.app/Contents/MacOS/ControlCenter", true},
      {"/System/Library/CoreServices/NotificationCenter.app/Contents/MacOS/NotificationCenter",
       true},
      {"", false},
      {"/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock ", false},
      {"/System/Library/CoreServices/Dock.app/Contents/MacOS/dock", false},
      {"/System/Library/CoreServices/Dock.app/Contents/MacOS", false},
      {"/usr/bin/Xorg", false},
      {"/usr/bin/gnome-shell", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemOverlayPath(c.path), c.overlay) << c.path;
}

// The banner's rules over the fake window system, with the main loop played
// by a queue the test runs (or by running each task at once).
class BannerOverlayTest : public ::testing::Test {
 protected:
  BannerOverlayTest() {
    auto surface = std::make_unique<FakeBannerSurface>();
    fake_ = surface.get();
    fake_->workareas = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    overlay_ = std::make_unique<BannerOverlay>(std::move(surface), [this](auto task) {
      if (queued_) {
        queue_.push_back(std::move(task));
      } else {
        task();
      }
    });
    overlay_->SetHandlers(
        {.clicked = nullptr, .windows = [this](std::vector<std::uint32_t> numbers) {
           reports_.push_back(std::move(numbers));
         }});
  }

  void RunQueue() {
    while (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      task();
    }
  }

  std::vector<BannerRect> OpenFrames() const {
    std::vector<BannerRect> frames;
    for (const auto& [handle, window] : fake_->open) frames.push_back(window.frame.value());
    return frames;
  }

  FakeBannerSurface* fake_ = nullptr;
  bool queued_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::vector<std::uint32_t>> reports_;
  std::unique_ptr<BannerOverlay> overlay_;
};

TEST_F(BannerOverlayTest, ShowOpensOneWindowPerMonitorAndChecksIntact) {
  EXPECT_EQ(overlay_->BannerCheck(false, 1s), 0) << "nothing shown yet";
  EXPECT_TRUE(fake_->open.empty());

  overlay_->BannerShow("Someone is viewing this screen", "End");
  ASSERT_EQ(fake_->open.size(), 2u);
  EXPECT_EQ(OpenFrames(), (std::vector<BannerRect>{{700, 0, 520, 40}, {2300, 0, 520, 40}}));
  EXPECT_EQ(fake_->open.begin()->second.text, "Someone is viewing this screen");
  EXPECT_EQ(fake_->open.begin()->second.button, "End");
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), (std::vector<std::uint32_t>{100, 101}));

  EXPECT_EQ(overlay_->BannerCheck(false, 1s), 1);
  EXPECT_EQ(fake_->open.begin()->second.placed, 1) << "no raise asked for";
  EXPECT_EQ(overlay_->BannerCheck(true, 1s), 1);
  EXPECT_EQ(fake_->open.begin()->second.placed, 2) << "raise places every window again";
  EXPECT_EQ(overlay_->DisplayCount(), 2);
}

TEST_F(BannerOverlayTest, ShowTwiceClosesTheFirstBannerFirst) {
  overlay_->BannerShow("first", "OK");
  overlay_->BannerShow("", "Stop");
  EXPECT_EQ(fake_->closed, (std::vector<BannerSurface::Handle>{1, 2}));
  ASSERT_EQ(fake_->open.size(), 2u);
  for (const auto& [handle, window] : fake_->open) {
    EXPECT_GT(handle, 2u);
    EXPECT_EQ(window.text, "");
    EXPECT_EQ(window.button, "Stop");
  }
  // The closed banner's list was reported empty before the new one's.
  ASSERT_GE(reports_.size(), 3u);
  EXPECT_TRUE(reports_[reports_.size() - 2].empty());
  EXPECT_EQ(overlay_->BannerCheck(false, 1s), 1);
}

TEST_F(BannerOverlayTest, NotIntactIsRepairedAndAnswersZero) {
  overlay_->BannerShow("text", "OK");
  struct Case {
    const char* name;
    std::function<void(FakeBannerSurface&)> change;
    std::vector<BannerRect> frames_after;
  };
  const std::vector<BannerRect> both = {{700, 0, 520, 40}, {2300, 0, 520, 40}};
  const Case cases[] = {
      {"covered by another window",
       [](FakeBannerSurface& f) { f.open.begin()->second.covered = true; }, both},
      {"moved off its frame",
       [](FakeBannerSurface& f) {
         f.open.rbegin()->second.frame = BannerRect{0, 0, 1, 1};
       },
       both},
      {"a monitor added",
       [](FakeBannerSurface& f) {
         f.workareas.push_back({3200, 0, 800, 600});
       },
       {{700, 0, 520, 40}, {2300, 0, 520, 40}, {3340, 0, 520, 40}}},
      {"a monitor removed", [](FakeBannerSurface& f) { f.workareas.pop_back(); }, both},
      {"a panel appeared",
       [](FakeBannerSurface& f) { f.workareas[0].y = 30; },
       {{700, 30, 520, 40}, {2300, 0, 520, 40}}},
  };
  for (const Case& c : cases) {
    c.change(*fake_);
    EXPECT_EQ(overlay_->BannerCheck(false, 1s), 0) << c.name;
    EXPECT_EQ(OpenFrames(), c.frames_after) << c.name;
    EXPECT_EQ(overlay_->BannerCheck(false, 1s), 1) << c.name << ": repaired";
  }
}

TEST_F(BannerOverlayTest, NoMonitorsIsNeverIntact) {
  fake_->workareas.clear();
  overlay_->BannerShow("text", "OK");
  EXPECT_TRUE(fake_->open.empty());
  EXPECT_EQ(overlay_->BannerCheck(false, 1s), 0);
  EXPECT_EQ(overlay_->DisplayCount(), 0);
}

TEST_F(BannerOverlayTest, HideClosesEveryWindow) {
  overlay_->BannerShow("text", "OK");
  overlay_->BannerHide();
  EXPECT_TRUE(fake_->open.empty());
  EXPECT_EQ(fake_->closed.size(), 2u);
  EXPECT_TRUE(reports_.back().empty());
  EXPECT_EQ(overlay_->BannerCheck(false, 1s), 0);
  EXPECT_TRUE(fake_->open.empty()) << "a check does not bring a hidden banner back";
}

TEST_F(BannerOverlayTest, CheckWithoutAnAnswerInTimeIsZeroAndStillRuns) {
  overlay_->BannerShow("text", "OK");
  fake_->open.begin()->second.covered = true;
  queued_ = true;
  EXPECT_EQ(overlay_->BannerCheck(false, 0ms), 0);
  EXPECT_TRUE(fake_->open.begin()->second.covered) << "the main loop has not run yet";
  RunQueue();
  EXPECT_FALSE(fake_->open.begin()->second.covered) << "the late check repaired it";
  EXPECT_EQ(fake_->open.begin()->second.placed, 2);
}

TEST_F(BannerOverlayTest, WindowsReportCarriesAtMost64) {
  fake_->workareas.assign(70, BannerRect{0, 0, 800, 600});
  overlay_->BannerShow("text", "OK");
  EXPECT_EQ(fake_->open.size(), 70u);
  ASSERT_EQ(reports_.back().size(), kBannerWindowsReportLimit);
  EXPECT_EQ(reports_.back().front(), 100u);
  EXPECT_EQ(reports_.back().back(), 163u);
}

TEST_F(BannerOverlayTest, ButtonPressStartsTheClickedHandler) {
  overlay_->BannerShow("text", "OK");
  fake_->open.begin()->second.clicked();  // no handler set: nothing happens

  // Shared: the handler's thread may still hold it after the test has its answer.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto result = ran->get_future();
  overlay_->SetHandlers(
      {.clicked = [ran] { ran->set_value(std::this_thread::get_id()); }, .windows = nullptr});
  fake_->open.begin()->second.clicked();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get() != std::this_thread::get_id()) << "a task of its own";
}

}  // namespace
}  // namespace qv::platform
