// The X11 pasteboard against a private Xvfb server, with xclip as the other
// application and, for owners that misbehave, a raw X client of the test's
// own.
#include "platform/clipboard/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "platform/capture/testing/xvfb_rig.h"
#include "platform/clipboard/pasteboard_contract.h"
#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string Pattern(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xvfb::XvfbServer::Start(320, 240);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto xclip = test::FindProgram("xclip");
    ASSERT_TRUE(xclip) << "xclip is required (apt-get install xclip)";
    xclip_ = *xclip;
    // Generous for loaded sanitizer runs; the test of an owner that never
    // answers makes its own board with a short deadline.
    X11PasteboardOptions options;
    options.reply_timeout = 3s;
    auto board = X11Pasteboard::Open(server_->display_name(), options);
    ASSERT_TRUE(board) << board.error().Text();
    board_ = std::move(*board);
    board_->AddChangeListener([this] { changes_.fetch_add(1); });
  }

  // xclip takes the clipboard with `text` (as `type`) and serves it in the
  // foreground until stopped.
  std::unique_ptr<test::ChildProcess> CopyWithXclip(const std::string& text,
                                                    const std::string& type = "UTF8_STRING") {
    const std::int64_t before = board_->ChangeCount();
    test::ChildOptions options;
    options.program = xclip_;
    options.args = {
        "-display", server_->display_name(), "-selection", "clipboard", "-t", type, "-i", "-quiet"};
    options.in = test::Stream::kCapture;
    auto child = test::ChildProcess::Start(std::move(options));
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return nullptr;
    (*child)->Write(text);
    (*child)->CloseInput();
    EXPECT_TRUE(test::WaitUntil([&] { return board_->ChangeCount() != before; }, 10s));
    return std::move(*child);
  }

  std::string PasteWithXclip(const std::string& target = "UTF8_STRING") {
    auto r = test::RunTool(xclip_, {"-display", server_->display_name(), "-selection", "clipboard",
                                    "-t", target, "-o"});
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    EXPECT_TRUE(r->status.Ok()) << r->err;
    return r->out;
  }

  std::unique_ptr<xvfb::XvfbServer> server_;
  std::string xclip_;
  std::unique_ptr<X11Pasteboard> board_;
  std::atomic<int> changes_{0};
};

TEST_F(X11PasteboardTest, KeepsTheContract) { ExpectPasteboardContract(*board_); }

TEST_F(X11PasteboardTest, ReadsTextCopiedByAnotherApplication) {
  const std::string text = "copied \xC3\xA9 with\0nul"s;
  auto xclip = CopyWithXclip(text);
  ASSERT_TRUE(xclip);
  // Listeners are told after the count has moved, on the board's thread.
  EXPECT_TRUE(test::WaitUntil([&] { return changes_.load() > 0; }, 10s));
  std::string got;
  bool truncated = true;
  EXPECT_EQ(board_->ReadText(got, truncated, 2097160), kReadText);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(board_->HasContent(), 1);
  EXPECT_EQ(board_->HasPrivate(), 0);
  EXPECT_EQ(board_->HasType("UTF8_STRING"), 1);
}

TEST_F(X11PasteboardTest, ReadsLargeTextByIncrAndCutsAtTheLimit) {
  const std::string text = Pattern(2097153);  // 2 MiB and one byte
  auto xclip = CopyWithXclip(text);
  ASSERT_TRUE(xclip);
  std::string got;
  bool truncated = true;
  ASSERT_EQ(board_->ReadText(got, truncated, 2097160), kReadText);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(board_->ReadText(got, truncated, 2097152), kReadText);
  EXPECT_EQ(got.size(), 2097152u);
  EXPECT_TRUE(truncated);
}

TEST_F(X11PasteboardTest, ContentWithoutTextHasContentButNoText) {
  auto xclip = CopyWithXclip("\x89PNG fake", "image/png");
  ASSERT_TRUE(xclip);
  std::string got;
  bool truncated = false;
  EXPECT_EQ(board_->ReadText(got, truncated, 100), kReadNoText);
  EXPECT_EQ(board_->HasContent(), 1);
}

TEST_F(X11PasteboardTest, OurWritesAreServedToOthersByteForByte) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{2097152}}) {
    SCOPED_TRACE(size);
    const std::string text = Pattern(size);
    const std::int64_t before = board_->ChangeCount();
    bool marker_failed = true;
    ASSERT_EQ(board_->WriteText(text, marker_failed), kWriteOk);
    EXPECT_FALSE(marker_failed);
    EXPECT_GT(board_->ChangeCount(), before);
    const std::string pasted = PasteWithXclip();
    EXPECT_EQ(pasted.size(), text.size());
    EXPECT_TRUE(pasted == text);
  }
  const std::string targets = PasteWithXclip("TARGETS");
  EXPECT_NE(targets.find("org.nspasteboard.TransientType"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("QuorvanePrivate"), std::string::npos) << targets;
}

TEST_F(X11PasteboardTest, OwnWriteDoesNotCountTwice) {
  bool marker_failed = false;
  std::int64_t last = board_->ChangeCount();
  for (int i = 0; i < 20; ++i) {  // back to back, before their notices arrive
    ASSERT_EQ(board_->WriteText("w" + std::to_string(i), marker_failed), kWriteOk);
    EXPECT_EQ(board_->ChangeCount(), last + 1);
    last = board_->ChangeCount();
  }
  ASSERT_EQ(board_->WriteText("one", marker_failed), kWriteOk);
  const std::int64_t after = board_->ChangeCount();
  // A round trip to the server: our own owner notification has arrived.
  EXPECT_EQ(PasteWithXclip(), "one");
  EXPECT_EQ(board_->ChangeCount(), after);
  EXPECT_EQ(changes_.load(), 0);
}

TEST_F(X11PasteboardTest, RejectsInvalidUtf8) {
  bool marker_failed = false;
  EXPECT_EQ(board_->WriteText("bad \xFF", marker_failed), kWriteInvalidUtf8);
  EXPECT_EQ(board_->WriteConcealed("\xC0\x80"), kWriteInvalidUtf8);
}

TEST_F(X11PasteboardTest, ConcealedWritesCarryTheMarkersAcrossInstances) {
  auto other = X11Pasteboard::Open(server_->display_name());
  ASSERT_TRUE(other);
  const std::int64_t count = board_->WriteConcealed("https://example.test/link");
  ASSERT_GT(count, 0);
  EXPECT_EQ(board_->HasPrivate(), 1);
  const std::string targets = PasteWithXclip("TARGETS");
  for (const char* marker : {"org.nspasteboard.ConcealedType", "org.nspasteboard.TransientType",
                             "QuorvanePrivate", "x-kde-passwordManagerHint"}) {
    EXPECT_NE(targets.find(marker), std::string::npos) << marker;
  }
  EXPECT_EQ(PasteWithXclip("x-kde-passwordManagerHint"), "secret");
  // Another process of ours sees the private marker through the server.
  ASSERT_TRUE(test::WaitUntil([&] { return (*other)->HasPrivate() == 1; }, 5s));
  std::string got;
  bool truncated = false;
  EXPECT_EQ((*other)->ReadText(got, truncated, 100), kReadText);
  EXPECT_EQ(got, "https://example.test/link");

  // Cleared only while nobody changed the clipboard since.
  EXPECT_EQ(board_->ClearIfUnchanged(count + 100), 0);
  EXPECT_EQ(board_->ClearIfUnchanged(board_->ChangeCount()), 1);
  EXPECT_EQ(board_->HasContent(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return (*other)->HasContent() == 0; }, 5s));
}

TEST_F(X11PasteboardTest, LargeTextTravelsByIncrBetweenInstances) {
  X11PasteboardOptions small;
  small.incr_threshold = 1000;
  small.incr_chunk = 333;
  auto writer = X11Pasteboard::Open(server_->display_name(), small);
  ASSERT_TRUE(writer);
  const std::string text = Pattern(10000);
  bool marker_failed = false;
  const std::int64_t before = board_->ChangeCount();
  ASSERT_EQ((*writer)->WriteText(text, marker_failed), kWriteOk);
  ASSERT_TRUE(test::WaitUntil([&] { return board_->ChangeCount() != before; }, 5s));
  std::string got;
  bool truncated = true;
  ASSERT_EQ(board_->ReadText(got, truncated, 2097160), kReadText);
  EXPECT_EQ(got, text);
  EXPECT_FALSE(truncated);
}

// A raw client of the test's own that owns CLIPBOARD and misbehaves.
class RawOwner {
 public:
  explicit RawOwner(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XSync(dpy_, False);
  }
  ~RawOwner() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  // Answers the next `n` requests with `answer` (which sets the property).
  void Answer(int n, const std::function<void(const XSelectionRequestEvent&)>& answer) {
    for (int served = 0; served < n;) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != SelectionRequest) continue;
      answer(ev.xselectionrequest);
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = ev.xselectionrequest.requestor;
      reply.xselection.selection = ev.xselectionrequest.selection;
      reply.xselection.target = ev.xselectionrequest.target;
      reply.xselection.property = ev.xselectionrequest.property;
      reply.xselection.time = ev.xselectionrequest.time;
      XSendEvent(dpy_, ev.xselectionrequest.requestor, False, NoEventMask, &reply);
      XFlush(dpy_);
      ++served;
    }
  }
  void Vanish() {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  Display* dpy() const { return dpy_; }

 private:
  Display* dpy_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None;
};

TEST_F(X11PasteboardTest, OwnerThatNeverAnswersCostsOneTimeout) {
  const std::int64_t before = board_->ChangeCount();
  RawOwner owner(server_->display_name());
  ASSERT_TRUE(test::WaitUntil([&] { return board_->ChangeCount() != before; }, 5s));
  X11PasteboardOptions options;
  options.reply_timeout = 300ms;
  auto reader = X11Pasteboard::Open(server_->display_name(), options);
  ASSERT_TRUE(reader);
  const auto t0 = std::chrono::steady_clock::now();
  std::string got;
  bool truncated = false;
  EXPECT_EQ((*reader)->ReadText(got, truncated, 100), kReadFailed);
  // One deadline, not one per step: the owner is not asked twice.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(X11PasteboardTest, OwnerAnsweringTheWrongTypeOffersNoText) {
  const std::int64_t before = board_->ChangeCount();
  RawOwner owner(server_->display_name());
  ASSERT_TRUE(test::WaitUntil([&] { return board_->ChangeCount() != before; }, 5s));
  auto read = std::async(std::launch::async, [&] {
    std::string got;
    bool truncated = false;
    return board_->ReadText(got, truncated, 100);
  });
  Display* d = owner.dpy();
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  owner.Answer(2, [&](const XSelectionRequestEvent& req) {
    if (req.target == XInternAtom(d, "TARGETS", False)) {
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&utf8), 1);
    } else {
      // Asked for UTF-8 text, answers an image.
      XChangeProperty(d, req.requestor, req.property, XInternAtom(d, "image/png", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>("xx"), 2);
    }
  });
  EXPECT_EQ(read.get(), kReadNoText);
}

TEST_F(X11PasteboardTest, OwnerVanishingDuringIncrFailsTheRead) {
  const std::int64_t before = board_->ChangeCount();
  RawOwner owner(server_->display_name());
  ASSERT_TRUE(test::WaitUntil([&] { return board_->ChangeCount() != before; }, 5s));
  auto read = std::async(std::launch::async, [&] {
    std::string got;
    bool truncated = false;
    return board_->ReadText(got, truncated, 100000);
  });
  Display* d = owner.dpy();
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  owner.Answer(2, [&](const XSelectionRequestEvent& req) {
    if (req.target == XInternAtom(d, "TARGETS", False)) {
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&utf8), 1);
    } else {
      long size = 50000;
      XChangeProperty(d, req.requestor, req.property, XInternAtom(d, "INCR", False), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  owner.Vanish();
  EXPECT_EQ(read.get(), kReadFailed);
  // The owner's going ends the transfer, not the 3 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace qv::platform
