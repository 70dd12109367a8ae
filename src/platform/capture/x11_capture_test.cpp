// The X11 capture and display list against a private Xvfb server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/done_signal.h"
#include "core/log.h"
#include "platform/capture/capture_backend.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/testing/xwd_image.h"
#include "platform/capture/x11_capture_backend.h"
#include "platform/capture/x11_connection.h"
#include "platform/capture/x11_display_list.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;

struct Read {
  int rc = 0;
  FrameReadout out;
  std::string error;
};

// Owner-side view of one capture: reads into a buffer sized as asked.
class Reader {
 public:
  explicit Reader(std::unique_ptr<CaptureSession> session) : session_(std::move(session)) {}

  Read Next(bool force_copy = false) {
    Read r;
    std::array<char, kErrorBufferSize> error{};
    r.rc = ReadCaptureFrame(session_.get(), buffer_, force_copy, r.out, error);
    if (r.rc == kFrameTooSmall) {
      buffer_.assign(static_cast<std::size_t>(r.out.size), 0);
      r.rc = ReadCaptureFrame(session_.get(), buffer_, true, r.out, error);
    }
    r.error = ReadErrorText(error);
    return r;
  }

  // Reads until `done` holds, at most `timeout`.
  std::optional<Read> Until(const std::function<bool(const Read&)>& done,
                            std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Read r = Next();
      if (done(r)) return r;
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  std::uint32_t Pixel(int x, int y, int width) const {
    std::uint32_t p;
    std::memcpy(&p, &buffer_[std::size_t{4} * (static_cast<std::size_t>(y) * width + x)], 4);
    return p;
  }

  void Reset() { session_.reset(); }
  CaptureSession* session() { return session_.get(); }
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }

 private:
  std::unique_ptr<CaptureSession> session_;
  std::vector<std::uint8_t> buffer_;
};

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = xvfb::XvfbServer::Start(kScreenW, kScreenH);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // The cursor sits in the bottom-right corner, away from checked areas.
    ASSERT_TRUE(server_->WarpPointer(kScreenW - 1, kScreenH - 1));
  }
  void TearDown() override {
    // A thread left behind on a stopped server ends once the server answers
    // again; one still inside Xlib when the process exits would crash there.
    EXPECT_TRUE(WaitForXThreads(RealClock(), 20s)) << "an X thread outlived its test";
  }

  std::unique_ptr<CaptureSession> Start(int index, std::string* error_text = nullptr,
                                        int* w = nullptr, int* h = nullptr) {
    X11CaptureBackend backend(server_->display_name());
    std::array<char, kErrorBufferSize> error{};
    int width = 0;
    int height = 0;
    auto session = backend.CreateCapture(index, 60, width, height, error);
    if (error_text != nullptr) *error_text = ReadErrorText(error);
    if (w != nullptr) *w = width;
    if (h != nullptr) *h = height;
    return session;
  }

  std::unique_ptr<xvfb::XvfbServer> server_;
};

bool IsFrame(const Read& r) { return r.rc == kFrameNew || r.rc == kFrameRepeated; }

TEST_F(X11CaptureTest, ListsOneAndTwoMonitors) {
  X11DisplayList list(server_->display_name());
  std::array<char, kErrorBufferSize> error{};
  std::vector<NativeMonitor> monitors;
  ASSERT_EQ(list.Enumerate(monitors, error), 0) << ReadErrorText(error);
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].native_width, kScreenW);
  EXPECT_EQ(monitors[0].native_height, kScreenH);
  EXPECT_EQ(monitors[0].width, kScreenW);
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  EXPECT_NE(monitors[0].display_id, 0u);
  EXPECT_FALSE(monitors[0].name.empty());

  ASSERT_TRUE(server_->SetMonitors(
      {{"QV-LEFT", 0, 0, 320, 480, true}, {"QV-RIGHT", 320, 0, 320, 240, false}}));
  ASSERT_EQ(list.Enumerate(monitors, error), 0) << ReadErrorText(error);
  ASSERT_EQ(monitors.size(), 2u);
  const NativeMonitor* left = monitors[0].name == "QV-LEFT" ? &monitors[0] : &monitors[1];
  const NativeMonitor* right = left == &monitors[0] ? &monitors[1] : &monitors[0];
  EXPECT_EQ(left->name, "QV-LEFT");
  EXPECT_TRUE(left->primary);
  EXPECT_EQ(left->native_width, 320);
  EXPECT_EQ(right->name, "QV-RIGHT");
  EXPECT_FALSE(right->primary);
  EXPECT_EQ(right->origin_x, 320);
  EXPECT_EQ(right->native_height, 240);
  EXPECT_NE(left->display_id, right->display_id);
  EXPECT_EQ(monitors[0].id, 0);
  EXPECT_EQ(monitors[1].id, 1);
}

TEST_F(X11CaptureTest, FrameMatchesDrawnContent) {
  const struct {
    int x, y, w, h;
    std::uint32_t rgb;
  } kRects[] = {{0, 0, kScreenW, kScreenH, 0x000000},
                {10, 20, 100, 50, 0xFF0000},
                {200, 100, 60, 60, 0x00FF00},
                {300, 300, 30, 90, 0x0000FF},
                {500, 10, 40, 40, 0x123456}};
  for (const auto& r : kRects) ASSERT_TRUE(server_->FillRect(r.x, r.y, r.w, r.h, r.rgb));

  int w = 0;
  int h = 0;
  std::string error;
  Reader reader(Start(0, &error, &w, &h));
  ASSERT_EQ(error, "");
  ASSERT_EQ(w, kScreenW);
  ASSERT_EQ(h, kScreenH);
  auto first = reader.Until(IsFrame);
  ASSERT_TRUE(first) << "no frame";
  EXPECT_EQ(first->out.size, std::int64_t{4} * kScreenW * kScreenH);
  EXPECT_EQ(first->out.revision, 2u);

  int mismatches = 0;
  for (int y = 0; y < kScreenH; ++y) {
    for (int x = 0; x < kScreenW - 64; ++x) {  // the cursor lives in the right margin
      std::uint32_t want = 0x000000;
      for (const auto& r : kRects) {
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) want = r.rgb;
      }
      if (reader.Pixel(x, y, w) != xvfb::OpaqueBGRA(want) && mismatches++ < 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << reader.Pixel(x, y, w)
                      << " want " << xvfb::OpaqueBGRA(want);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The capture against xwd's reading of the same screen: every pixel of the
// monitor, with content in which every channel of every pixel varies, so a
// wrong crop, stride, channel order or byte order shows.
TEST_F(X11CaptureTest, FrameMatchesXwdDumpOfTheMonitor) {
  std::vector<std::uint32_t> noise(std::size_t{kScreenW} * kScreenH);
  std::uint32_t state = 0x2545F491u;
  for (std::uint32_t& p : noise) {
    state = state * 1664525u + 1013904223u;
    p = state >> 8;
  }
  ASSERT_TRUE(server_->PutRGB(0, 0, kScreenW, kScreenH, noise));

  const xvfb::RigMonitor kLeft{"QV-LEFT", 0, 0, 320, 480, true};
  const xvfb::RigMonitor kRight{"QV-RIGHT", 320, 0, 320, 240, false};
  const xvfb::RigMonitor kWhole{"", 0, 0, kScreenW, kScreenH, true};
  const struct {
    const char* name;
    std::vector<xvfb::RigMonitor> layout;  // empty: the server's own monitor
    xvfb::RigMonitor captured;
    int pointer_x, pointer_y;  // outside the captured monitor where possible
  } kCases[] = {
      {"right monitor, offset and shorter than the screen", {kLeft, kRight}, kRight, 100, 400},
      {"left monitor", {kLeft, kRight}, kLeft, 600, 100},
      {"whole screen", {}, kWhole, kScreenW - 1, kScreenH - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->SetMonitors(c.layout));
    ASSERT_TRUE(server_->WarpPointer(c.pointer_x, c.pointer_y));
    X11DisplayList list(server_->display_name());
    std::array<char, kErrorBufferSize> error{};
    std::vector<NativeMonitor> monitors;
    ASSERT_EQ(list.Enumerate(monitors, error), 0) << ReadErrorText(error);
    int index = 0;
    if (!c.captured.name.empty()) {
      while (index < static_cast<int>(monitors.size()) && monitors[index].name != c.captured.name) {
        ++index;
      }
      ASSERT_LT(index, static_cast<int>(monitors.size()));
    }
    int w = 0;
    int h = 0;
    Reader reader(Start(index, nullptr, &w, &h));
    ASSERT_EQ(w, c.captured.width);
    ASSERT_EQ(h, c.captured.height);
    ASSERT_TRUE(reader.Until(IsFrame));

    auto dump = xvfb::DumpRootWithXwd(server_->display_name());
    ASSERT_TRUE(dump.has_value()) << dump.error().Text();
    ASSERT_EQ(dump->width, kScreenW);
    ASSERT_EQ(dump->height, kScreenH);
    // The cursor is in the capture and not in the dump: only a pointer that
    // has to sit on the captured monitor gets a box left out.
    const bool pointer_inside =
        c.pointer_x >= c.captured.x && c.pointer_x < c.captured.x + c.captured.width &&
        c.pointer_y >= c.captured.y && c.pointer_y < c.captured.y + c.captured.height;
    int mismatches = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int sx = c.captured.x + x;
        const int sy = c.captured.y + y;
        if (pointer_inside && std::abs(sx - c.pointer_x) < 64 && std::abs(sy - c.pointer_y) < 64) {
          continue;
        }
        const std::uint32_t want = xvfb::OpaqueBGRA(dump->At(sx, sy));
        if (reader.Pixel(x, y, w) != want && mismatches++ < 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << reader.Pixel(x, y, w)
                        << ", xwd reads " << want;
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The dump is the drawn content, so neither side can agree on a blank.
    EXPECT_EQ(dump->At(c.captured.x + 5, c.captured.y + 7),
              noise[std::size_t{kScreenW} * (c.captured.y + 7) + c.captured.x + 5] & 0xFFFFFF);
  }
}

// Small changes are read rectangle by rectangle and composed over the
// previous frame; after drawings and cursor moves over them the frame must
// equal what a fresh capture composes from one whole grab.
TEST_F(X11CaptureTest, SmallChangesComposeLikeAWholeGrab) {
  std::vector<std::uint32_t> noise(std::size_t{kScreenW} * kScreenH);
  std::uint32_t state = 0x1234567u;
  for (std::uint32_t& p : noise) {
    state = state * 1664525u + 1013904223u;
    p = state >> 8;
  }
  ASSERT_TRUE(server_->PutRGB(0, 0, kScreenW, kScreenH, noise));
  Reader incremental(Start(0));
  auto read = incremental.Until(IsFrame);
  ASSERT_TRUE(read);
  std::uint64_t revision = read->out.revision;
  auto next = [&]() -> ::testing::AssertionResult {
    auto r = incremental.Until([&](const Read& x) { return x.out.revision > revision; });
    if (!r) return ::testing::AssertionFailure() << "no new frame";
    revision = r->out.revision;
    return ::testing::AssertionSuccess();
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const int x = 40 + 70 * i;
    const int y = 50 + 45 * i;
    ASSERT_TRUE(server_->FillRect(x, y, 24, 18, 0x102030u * static_cast<std::uint32_t>(i + 1)));
    ASSERT_TRUE(next());
    ASSERT_TRUE(server_->WarpPointer(x + 5, y + 3));  // the cursor over the drawing
    ASSERT_TRUE(next());
  }
  ASSERT_TRUE(server_->FillRect(300, 200, 2, 2, 0xFFFFFF));  // under the cursor's old place
  ASSERT_TRUE(next());

  Reader whole(Start(0));
  ASSERT_TRUE(whole.Until(IsFrame));
  ASSERT_EQ(incremental.buffer().size(), whole.buffer().size());
  int mismatches = 0;
  for (int y = 0; y < kScreenH; ++y) {
    for (int x = 0; x < kScreenW; ++x) {
      if (incremental.Pixel(x, y, kScreenW) != whole.Pixel(x, y, kScreenW) && mismatches++ < 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                      << incremental.Pixel(x, y, kScreenW) << ", a whole grab reads "
                      << whole.Pixel(x, y, kScreenW);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(X11CaptureTest, RevisionHoldsOnStaticScreenAndMovesOnChange) {
  ASSERT_TRUE(server_->FillRect(0, 0, kScreenW, kScreenH, 0x202020));
  Reader reader(Start(0));
  auto first = reader.Until(IsFrame);
  ASSERT_TRUE(first);
  std::uint64_t revision = first->out.revision;

  // A still screen for longer than the worker takes to slow down on it:
  // every read is a repeat of the same revision, and afterwards a change of
  // either kind still makes a new frame.
  auto hold_still = [&] {
    const auto until = std::chrono::steady_clock::now() + 1300ms;
    int reads = 0;
    while (std::chrono::steady_clock::now() < until) {
      Read r = reader.Next();
      ASSERT_EQ(r.rc, kFrameRepeated);
      ASSERT_EQ(r.out.revision, revision);
      ++reads;
    }
    EXPECT_GT(reads, 0);
  };
  hold_still();

  ASSERT_TRUE(server_->WarpPointer(kScreenW / 2, kScreenH / 2));
  auto moved = reader.Until([&](const Read& r) { return r.out.revision > revision; });
  ASSERT_TRUE(moved) << "revision did not move after a pointer move on a still screen";
  revision = moved->out.revision;
  ASSERT_TRUE(server_->WarpPointer(kScreenW - 1, kScreenH - 1));
  moved = reader.Until([&](const Read& r) { return r.out.revision > revision; });
  ASSERT_TRUE(moved);
  revision = moved->out.revision;
  hold_still();

  ASSERT_TRUE(server_->FillRect(50, 50, 20, 20, 0xFFFFFF));
  auto changed = reader.Until([&](const Read& r) { return r.out.revision > revision; });
  ASSERT_TRUE(changed) << "revision did not move after drawing";
  EXPECT_EQ(changed->rc, kFrameNew);
  EXPECT_EQ(reader.Pixel(55, 55, kScreenW), xvfb::OpaqueBGRA(0xFFFFFF));
}

TEST_F(X11CaptureTest, ADrawingWakesTheFrameListenerWithTheFrameStored) {
  ASSERT_TRUE(server_->FillRect(0, 0, kScreenW, kScreenH, 0x000000));
  Reader reader(Start(0));
  auto first = reader.Until(IsFrame);
  ASSERT_TRUE(first);
  std::mutex mu;
  std::condition_variable told;
  int heard = 0;  // guarded by mu
  reader.session()->SetFrameListener([&] {
    {
      std::lock_guard lock(mu);
      ++heard;
    }
    told.notify_all();
  });
  ASSERT_TRUE(server_->FillRect(10, 10, 30, 30, 0x00FF00));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(told.wait_for(lock, 5s, [&] { return heard > 0; })) << "no frame was told";
  }
  // Told after the store: the drawing is there to read, stamped.
  const Read r = reader.Next();
  ASSERT_EQ(r.rc, kFrameNew);
  EXPECT_EQ(reader.Pixel(20, 20, kScreenW), xvfb::OpaqueBGRA(0x00FF00));
  EXPECT_GT(r.out.grabbed_at_us, 0);
  EXPECT_GE(r.out.stored_at_us, r.out.grabbed_at_us);
  reader.session()->SetFrameListener(nullptr);
}

TEST_F(X11CaptureTest, CursorIsCompositedAndMovesTheRevision) {
  ASSERT_TRUE(server_->FillRect(0, 0, kScreenW, kScreenH, 0x000000));
  ASSERT_TRUE(server_->WarpPointer(100, 100));
  Reader reader(Start(0));
  auto first = reader.Until(IsFrame);
  ASSERT_TRUE(first);
  auto count_non_black = [&](int cx, int cy) {
    int n = 0;
    for (int y = cy - 20; y < cy + 20; ++y) {
      for (int x = cx - 20; x < cx + 20; ++x) n += reader.Pixel(x, y, kScreenW) != 0xFF000000u;
    }
    return n;
  };
  EXPECT_GT(count_non_black(100, 100), 0) << "no cursor drawn at the pointer";

  ASSERT_TRUE(server_->WarpPointer(300, 300));
  auto moved = reader.Until([&](const Read& r) { return r.out.revision > first->out.revision; });
  ASSERT_TRUE(moved) << "a pointer move did not make a new frame";
  EXPECT_EQ(count_non_black(100, 100), 0) << "the old cursor stayed in the frame";
  EXPECT_GT(count_non_black(300, 300), 0);
}

TEST_F(X11CaptureTest, TwoMonitorsCapturedSeparately) {
  ASSERT_TRUE(server_->FillRect(0, 0, 320, kScreenH, 0xAA0000));
  ASSERT_TRUE(server_->FillRect(320, 0, 320, kScreenH, 0x0000AA));
  ASSERT_TRUE(server_->SetMonitors(
      {{"QV-LEFT", 0, 0, 320, 480, true}, {"QV-RIGHT", 320, 0, 320, 240, false}}));
  X11DisplayList list(server_->display_name());
  std::array<char, kErrorBufferSize> error{};
  std::vector<NativeMonitor> monitors;
  ASSERT_EQ(list.Enumerate(monitors, error), 0);
  ASSERT_EQ(monitors.size(), 2u);
  ASSERT_TRUE(server_->WarpPointer(319, 479));  // bottom of the left monitor only

  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(monitors[index].name);
    int w = 0;
    int h = 0;
    Reader reader(Start(index, nullptr, &w, &h));
    ASSERT_EQ(w, monitors[index].native_width);
    ASSERT_EQ(h, monitors[index].native_height);
    ASSERT_TRUE(reader.Until(IsFrame));
    const std::uint32_t want = monitors[index].name == "QV-LEFT" ? 0xAA0000 : 0x0000AA;
    EXPECT_EQ(reader.Pixel(0, 0, w), xvfb::OpaqueBGRA(want));
    EXPECT_EQ(reader.Pixel(w - 1, 100, w), xvfb::OpaqueBGRA(want));
  }

  // Drawing on the right monitor must not move the left one's revision.
  Reader left(Start(monitors[0].name == "QV-LEFT" ? 0 : 1));
  auto first = left.Until(IsFrame);
  ASSERT_TRUE(first);
  ASSERT_TRUE(server_->FillRect(400, 50, 50, 50, 0xFFFFFF));
  const auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(left.Next().out.revision, first->out.revision);
  }
}

TEST_F(X11CaptureTest, MonitorSizeChangeGivesFramesOfTheNewSize) {
  ASSERT_TRUE(server_->SetMonitors({{"QV-ONE", 0, 0, 320, 240, true}}));
  Reader reader(Start(0));
  auto first = reader.Until(IsFrame);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->out.width, 320);
  ASSERT_TRUE(server_->SetMonitors({{"QV-ONE", 0, 0, 400, 300, true}}));
  auto resized = reader.Until([](const Read& r) { return IsFrame(r) && r.out.width == 400; });
  ASSERT_TRUE(resized) << "no frame of the new size";
  EXPECT_EQ(resized->out.height, 300);
  EXPECT_EQ(resized->out.size, 400 * 300 * 4);
  EXPECT_GT(resized->out.revision, first->out.revision);
}

TEST_F(X11CaptureTest, RemovedMonitorStopsTheStream) {
  ASSERT_TRUE(server_->SetMonitors(
      {{"QV-LEFT", 0, 0, 320, 480, true}, {"QV-RIGHT", 320, 0, 320, 480, false}}));
  X11DisplayList list(server_->display_name());
  std::array<char, kErrorBufferSize> error{};
  std::vector<NativeMonitor> monitors;
  ASSERT_EQ(list.Enumerate(monitors, error), 0);
  Reader reader(Start(monitors[0].name == "QV-RIGHT" ? 0 : 1));
  ASSERT_TRUE(reader.Until(IsFrame));
  ASSERT_TRUE(server_->RemoveMonitor("QV-RIGHT"));
  auto stopped = reader.Until([](const Read& r) { return r.rc == kFrameStopped; });
  ASSERT_TRUE(stopped) << "capture of a removed monitor did not stop";
  EXPECT_EQ(stopped->error, "the captured display was removed");
}

TEST_F(X11CaptureTest, ServerLossStopsTheStreamAndFreesSharedMemory) {
  Reader reader(Start(0));
  ASSERT_TRUE(reader.Until(IsFrame));
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 1);
  server_->Kill();
  auto stopped = reader.Until([](const Read& r) { return r.rc == kFrameStopped; });
  ASSERT_TRUE(stopped) << "capture did not notice the server going away";
  EXPECT_EQ(stopped->error, "the X server closed the connection");
  reader.Reset();
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0);
}

TEST_F(X11CaptureTest, StopReleasesSharedMemory) {
  for (int round = 0; round < 3; ++round) {
    Reader reader(Start(0));
    ASSERT_TRUE(reader.Until(IsFrame));
    ASSERT_EQ(xvfb::CountShmSegmentsOf(getpid()), 1);
  }
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0);
}

TEST_F(X11CaptureTest, StartFailuresAreCodedTexts) {
  std::string error;
  for (int index : {-1, 1, 7}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Start(index, &error), nullptr);
    EXPECT_EQ(error, "monitor_not_found: the selected display is not capturable");
  }

  // A monitor reaching past the screen makes the X server refuse the grab
  // (BadMatch); the error must come back as a text, not end the process.
  ASSERT_TRUE(server_->SetMonitors({{"QV-OUTSIDE", 600, 0, 200, 200, true}}));
  EXPECT_EQ(Start(0, &error), nullptr);
  EXPECT_EQ(error, "screen_capture_start_error: the X server refused the screen grab");
  EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0);
}

// Log lines written while it lives, from any thread.
class LogRecorder {
 public:
  LogRecorder()
      : previous_(log::SetOutput([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  ~LogRecorder() { log::SetOutput(previous_); }

  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::Output previous_;
};

// Runs `fn` on a thread of its own and answers whether it returned within
// `bound`. When it did not, `unblock` runs so that it can, and it is
// joined: a hang fails the test instead of stalling it.
bool ReturnsWithin(std::chrono::milliseconds bound, const std::function<void()>& fn,
                   const std::function<void()>& unblock) {
  DoneSignal done;
  std::thread runner([&] {
    fn();
    done.Close();
  });
  const bool in_time = done.WaitFor(RealClock(), bound);
  if (!in_time) unblock();
  runner.join();
  return in_time;
}

// A server that stops answering (SIGSTOP) while a capture runs: reads must
// keep returning and end in a stop with a reason, closing must return, and
// the shared memory must not outlive the capture. Timeouts are short here;
// the bounds checked leave room for a loaded machine.
TEST_F(X11CaptureTest, HungServerNeverBlocksTheOwner) {
  constexpr X11CaptureTimeouts kTimeouts{.start = 5s, .reply = 500ms, .close = 1s};
  const struct {
    const char* name;
    bool read_until_stopped;  // else the capture is closed straight away
  } kCases[] = {{"capture in progress", true}, {"close", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    X11CaptureBackend backend(server_->display_name(), kTimeouts);
    std::array<char, kErrorBufferSize> error{};
    int w = 0;
    int h = 0;
    Reader reader(backend.CreateCapture(0, 30, w, h, error));
    ASSERT_TRUE(reader.Until(IsFrame)) << ReadErrorText(error);
    ASSERT_EQ(xvfb::CountAttachedShmSegments(), 1);
    LogRecorder log;
    ASSERT_TRUE(server_->Pause());

    if (c.read_until_stopped) {
      const auto paused_at = std::chrono::steady_clock::now();
      auto stopped = reader.Until([](const Read& r) { return r.rc == kFrameStopped; }, 10s);
      ASSERT_TRUE(stopped) << "reads did not stop on a hung server";
      EXPECT_LT(std::chrono::steady_clock::now() - paused_at, kTimeouts.reply + 2500ms);
      EXPECT_EQ(stopped->error, "the X server stopped answering");
      EXPECT_TRUE(log.Has("[CAPTURE] X server did not answer within 500 ms; capture stopped"));
      // Still stopped with the same reason after the worker saw the broken connection.
      EXPECT_EQ(reader.Next().error, "the X server stopped answering");
    }
    const bool closed = ReturnsWithin(
        kTimeouts.close + 2s, [&] { reader.Reset(); }, [&] { (void)server_->Resume(); });
    ASSERT_TRUE(closed) << "closing the capture hung on a stopped server";
    if (!c.read_until_stopped) {
      EXPECT_TRUE(
          log.Has("[CAPTURE] X server did not answer within 500 ms while closing the "
                  "capture; shutting its connection down"));
    }
    // Detached on our side at once; the segment itself goes when the server,
    // running again, drops the connection.
    EXPECT_EQ(xvfb::CountAttachedShmSegments(), 0);
    ASSERT_TRUE(server_->Resume());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (xvfb::CountShmSegmentsOf(getpid()) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(xvfb::CountShmSegmentsOf(getpid()), 0) << "shared memory left behind";
    // The server is fine afterwards: a new capture starts.
    Reader again(backend.CreateCapture(0, 30, w, h, error));
    EXPECT_TRUE(again.Until(IsFrame)) << ReadErrorText(error);
  }
}

TEST_F(X11CaptureTest, HungServerFailsStartAndListing) {
  ASSERT_TRUE(server_->Pause());
  const auto bound = 1s + 2s;
  X11CaptureBackend backend(server_->display_name(), {.start = 1s, .reply = 1s, .close = 1s});
  std::array<char, kErrorBufferSize> error{};
  int w = 0;
  int h = 0;
  std::unique_ptr<CaptureSession> session;
  ASSERT_TRUE(ReturnsWithin(
      bound, [&] { session = backend.CreateCapture(0, 30, w, h, error); },
      [&] { (void)server_->Resume(); }))
      << "a start on a stopped server hung";
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(ReadErrorText(error), "screen_capture_timeout: ScreenCaptureKit did not start capture");

  X11DisplayList list(server_->display_name(), 1s);
  std::vector<NativeMonitor> monitors;
  int rc = 0;
  ASSERT_TRUE(ReturnsWithin(
      bound, [&] { rc = list.Enumerate(monitors, error); }, [&] { (void)server_->Resume(); }))
      << "listing the displays of a stopped server hung";
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ReadErrorText(error),
            "screen_capture_timeout: ScreenCaptureKit did not return shareable content");

  ASSERT_TRUE(server_->Resume());
  EXPECT_EQ(list.Enumerate(monitors, error), 0) << ReadErrorText(error);
}

TEST(X11NoDisplayTest, UnsetOrUnreachableDisplayFailsCleanly) {
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_value = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  std::array<char, kErrorBufferSize> error{};
  int w = 0;
  int h = 0;
  EXPECT_EQ(X11CaptureBackend().CreateCapture(0, 60, w, h, error), nullptr);
  EXPECT_EQ(ReadErrorText(error), "screen_capture_content_error: no X display: DISPLAY is not set");
  std::vector<NativeMonitor> monitors;
  EXPECT_EQ(X11DisplayList().Enumerate(monitors, error), -1);
  EXPECT_EQ(ReadErrorText(error), "screen_capture_content_error: no X display: DISPLAY is not set");
  if (saved != nullptr) setenv("DISPLAY", saved_value.c_str(), 1);

  // A display number nobody serves.
  EXPECT_EQ(X11CaptureBackend(":4093").CreateCapture(0, 60, w, h, error), nullptr);
  EXPECT_EQ(ReadErrorText(error), "screen_capture_content_error: cannot open X display \":4093\"");
  EXPECT_EQ(X11DisplayList(":4093").Enumerate(monitors, error), -1);
}

}  // namespace
}  // namespace qv::platform
