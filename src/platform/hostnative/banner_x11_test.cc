// The banner's GTK windows on a private Xvfb server, with a GTK main loop on
// a thread of its own and plain X windows of another client covering it.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would rename one of gtest's types.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "platform/capture/testing/xvfb_rig.h"
#include "platform/hostnative/banner.h"

// Pango's fontconfig keeps its configuration for the process's life: nothing
// in GTK calls FcFini.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // generous for sanitizer runs beside a build

// GTK opens its display once per process: one server and one main loop
// serve every test, each with an overlay of its own.
class BannerX11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = xvfb::XvfbServer::Start(800, 600);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server).release();
    setenv("DISPLAY", server_->display_name().c_str(), 1);
    std::promise<bool> started;
    auto ready = started.get_future();
    main_ = new std::thread([&started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_idle_add(
          [](gpointer p) {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &started);
      g_main_loop_run(loop_);
    });
    ASSERT_EQ(ready.wait_for(kLimit), std::future_status::ready);
    ASSERT_TRUE(ready.get()) << "GTK could not open " << server_->display_name();
  }

  static void TearDownTestSuite() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          nullptr,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (main_ != nullptr) main_->join();
    delete main_;
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    delete server_;
  }

  void SetUp() override {
    ASSERT_NE(loop_, nullptr);
    overlay_ = NewGtkBannerOverlay();
  }

  void TearDown() override {
    overlay_.reset();  // its windows close on the main loop
    for (Window w : covers_) XDestroyWindow(server_->display(), w);
    XSync(server_->display(), False);
  }

  // A plain window of another client, mapped on top of the stack.
  Window MapCover(int x, int y, int width, int height) {
    Display* d = server_->display();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0);
    XMapRaised(d, w);
    XSync(d, False);
    covers_.push_back(w);
    return w;
  }

  static inline xvfb::XvfbServer* server_ = nullptr;
  static inline std::thread* main_ = nullptr;
  static inline GMainLoop* loop_ = nullptr;
  std::unique_ptr<BannerOverlay> overlay_;
  std::vector<Window> covers_;
};

TEST_F(BannerX11Test, CoveredOnlyWhileAnotherWindowOverlapsItFromAbove) {
  EXPECT_EQ(overlay_->DisplayCount(kLimit), 1);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 0) << "not shown yet";
  overlay_->BannerShow("Someone is viewing this screen", "End");
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 1);

  Display* d = server_->display();
  const Window cover = MapCover(100, 10, 200, 100);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 0) << "covered";
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 1) << "the failed check raised it";

  XRaiseWindow(d, cover);
  XSync(d, False);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 0) << "covered again";

  XRaiseWindow(d, cover);
  XMoveWindow(d, cover, 100, 300);
  XSync(d, False);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 1) << "above it but beside it";

  // Edge to edge with the banner (140..660 × 0..40) is not over it.
  MapCover(660, 0, 100, 40);
  MapCover(140, 40, 520, 50);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 1) << "touching is not covering";

  overlay_->BannerHide();
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 0) << "hidden";
}

TEST_F(BannerX11Test, MovedAwayIsPutBack) {
  std::promise<std::uint32_t> number;
  overlay_->SetHandlers({.clicked = nullptr, .windows = [&number](std::vector<std::uint32_t> ids) {
                           if (!ids.empty()) number.set_value(ids.front());
                         }});
  overlay_->BannerShow("text", "OK");
  auto id = number.get_future();
  ASSERT_EQ(id.wait_for(kLimit), std::future_status::ready);
  const Window banner = id.get();
  overlay_->SetHandlers({});
  ASSERT_EQ(overlay_->BannerCheck(false, kLimit), 1);

  // The rig's connection moves it as a window manager or another client could.
  Display* d = server_->display();
  XMoveWindow(d, banner, 0, 200);
  XSync(d, False);
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 0) << "off its frame";
  EXPECT_EQ(overlay_->BannerCheck(false, kLimit), 1) << "put back";
  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(d, banner, &attributes), 0);
  EXPECT_EQ(attributes.x, 140);
  EXPECT_EQ(attributes.y, 0);
}

}  // namespace
}  // namespace qv::platform
