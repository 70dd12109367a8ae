// The watcher on the real X11 pasteboard under a private Xvfb server, with
// xclip as the other application.
#include <gtest/gtest.h>

#include <mutex>

#include "core/clock.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "platform/clipboard/x11_pasteboard.h"
#include "services/clipboard/errors.h"
#include "services/clipboard/watcher.h"
#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace qv::clipboard {
namespace {

using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xvfb::XvfbServer::Start(320, 240);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto xclip = test::FindProgram("xclip");
    ASSERT_TRUE(xclip) << "xclip is required (apt-get install xclip)";
    xclip_ = *xclip;
    // xclip answers our conversions; on a loaded machine (sanitizer runs
    // beside a build) it can take longer than the product's one second, and
    // a missed answer would read as a failed read instead of the copy.
    platform::X11PasteboardOptions board_options;
    board_options.reply_timeout = 5s;
    auto board = platform::X11Pasteboard::Open(server_->display_name(), board_options);
    ASSERT_TRUE(board) << board.error().Text();
    board_ = std::move(*board);
    WatcherOptions options;
    options.session_id = "x11";
    w_ = Watcher::New(RealClock(), std::move(options),
                      {.pasteboard = board_.get(), .lock_source = &lock_});
    cancel_ = w_->Subscribe([this](const Entry& e) {
      std::lock_guard lock(mu_);
      heard_.push_back(e);
    });
    ASSERT_TRUE(w_->Start());
    w_->SetDesktopAllowed(true);
    // The gate's opening reads the clipboard once: empty, it is an entry
    // of kind "unavailable". After it the backend runs.
    ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
    EXPECT_EQ(Heard()[0].kind, "unavailable");
    std::lock_guard lock(mu_);
    heard_.clear();
  }
  void TearDown() override {
    if (w_) w_->Close();
    w_.reset();
  }

  std::unique_ptr<test::ChildProcess> Copy(const std::string& text,
                                           const std::string& type = "UTF8_STRING") {
    test::ChildOptions options;
    options.program = xclip_;
    options.args = {
        "-display", server_->display_name(), "-selection", "clipboard", "-t", type, "-i", "-quiet"};
    options.in = test::Stream::kCapture;
    auto child = test::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    (*child)->Write(text);
    (*child)->CloseInput();
    return std::move(*child);
  }
  std::string Paste() {
    auto r = test::RunTool(xclip_,
                           {"-display", server_->display_name(), "-selection", "clipboard", "-o"});
    EXPECT_TRUE(r);
    return r ? r->out : "";
  }
  std::vector<Entry> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

  std::unique_ptr<xvfb::XvfbServer> server_;
  std::string xclip_;
  std::unique_ptr<platform::X11Pasteboard> board_;
  platform::FakeLockSource lock_;
  std::shared_ptr<Watcher> w_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::vector<Entry> heard_;
};

TEST_F(X11ClipboardTest, CopiesWithXclipBecomeEntries) {
  auto small = Copy("hello from xclip");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  EXPECT_EQ(Heard()[0].text, "hello from xclip");
  EXPECT_EQ(Heard()[0].origin, "host");

  std::string big(kMaxText, 'm');
  big[12345] = 'X';
  auto large = Copy(big);  // xclip sends it by INCR
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 2; }, 20s));
  EXPECT_TRUE(Heard()[1].text == big);
  EXPECT_FALSE(Heard()[1].truncated);
  EXPECT_EQ(Heard()[1].sha256, TextHash(big));

  auto image = Copy("\x89PNG", "image/png");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 3; }));
  EXPECT_EQ(Heard()[2].kind, "other");
  EXPECT_TRUE(Heard()[2].text.empty());
}

TEST_F(X11ClipboardTest, OperatorTextIsReadBackByXclipAndNeverReturns) {
  std::string text = "operator \xE2\x82\xAC text";
  ASSERT_TRUE(w_->Set(text));
  EXPECT_EQ(Paste(), text);
  std::string big(kMaxText, 'o');
  big[kMaxText - 1] = '!';
  ASSERT_TRUE(w_->Set(big));
  EXPECT_TRUE(Paste() == big);
  // A later copy by another application arrives after the two admin
  // entries with nothing of ours read back in between.
  auto marker = Copy("marker");
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() >= 3; }));
  auto heard = Heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].origin, "admin");
  EXPECT_EQ(heard[1].origin, "admin");
  EXPECT_EQ(heard[2].origin, "host");
  EXPECT_EQ(heard[2].text, "marker");
}

TEST_F(X11ClipboardTest, LockedSourceClosesTheClipboard) {
  lock_.Set(true);
  ASSERT_TRUE(test::WaitUntil([&] { return w_->Locked(); }));
  auto set = w_->Set("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(Reason(set.error()), "locked");
  auto copy = Copy("copied while locked");
  EXPECT_TRUE(Heard().empty());
  lock_.Set(false);
  ASSERT_TRUE(test::WaitUntil([&] { return Heard().size() == 1; }));
  EXPECT_EQ(Heard()[0].text, "copied while locked");
}

}  // namespace
}  // namespace qv::clipboard
