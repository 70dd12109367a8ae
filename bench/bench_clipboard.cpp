// Time from a copy by another application to its "clip_changed" leaving on
// the clipboard channel, under Xvfb: a second X11 pasteboard plays the
// other application and writes new text each iteration; the time is taken
// until the channel sends the entry (what remains to the viewer is the
// sealing and the network). "woken": the XFixes notice wakes the poll loop;
// "polling": the notice is ignored and only the 250 ms poll finds the
// change.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/clipboard/x11_pasteboard.h"
#include "services/clipboard/channel.h"
#include "services/clipboard/watcher.h"

namespace {

using namespace qv;

// The pasteboard without its change notice.
class PollingOnly final : public platform::Pasteboard {
 public:
  explicit PollingOnly(platform::Pasteboard& b) : b_(b) {}
  std::int64_t ChangeCount() override { return b_.ChangeCount(); }
  int ClearIfUnchanged(std::int64_t e) override { return b_.ClearIfUnchanged(e); }
  int HasContent() override { return b_.HasContent(); }
  int HasPrivate() override { return b_.HasPrivate(); }
  int HasType(std::string_view t) override { return b_.HasType(t); }
  int ReadText(std::string& out, bool& truncated, std::size_t limit) override {
    return b_.ReadText(out, truncated, limit);
  }
  std::int64_t WriteConcealed(std::string_view t) override { return b_.WriteConcealed(t); }
  int WriteText(std::string_view t, bool& m) override { return b_.WriteText(t, m); }

 private:
  platform::Pasteboard& b_;
};

// A channel that counts the "clip_changed" messages sent on it.
class CountingChannel final : public webrtc::DataChannel {
 public:
  std::uint64_t BufferedAmount() const override { return 0; }
  Result<void> Close() override { return {}; }
  std::string Label() const override { return "clipboard"; }
  webrtc::ReadyState ReadyState() const override { return webrtc::ReadyState::kOpen; }
  Result<void> Send(std::string_view) override { return {}; }
  Result<void> SendText(std::string_view text) override {
    if (text.find("\"clip_changed\"") == std::string_view::npos) return {};
    {
      std::lock_guard lock(mu);
      ++changed;
    }
    cv.notify_all();
    return {};
  }
  void OnClose(std::function<void()>) override {}
  void OnMessage(webrtc::MessageHandler) override {}
  void OnOpen(std::function<void()> fn) override { fn(); }

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t changed = 0;  // guarded by mu
};

void CopyToChannel(benchmark::State& state, bool woken) {
  auto server = xvfb::XvfbServer::Start(64, 64);
  if (!server) return state.SkipWithError(server.error().Text().c_str());
  auto board = platform::X11Pasteboard::Open((*server)->display_name());
  auto other = platform::X11Pasteboard::Open((*server)->display_name());
  if (!board || !other) return state.SkipWithError("no pasteboard");
  PollingOnly polling(**board);
  platform::Pasteboard* watched =
      woken ? static_cast<platform::Pasteboard*>(board->get()) : &polling;
  clipboard::WatcherOptions options;
  options.session_id = "bench";
  auto w = clipboard::Watcher::New(RealClock(), std::move(options),
                                   {.pasteboard = watched, .lock_source = nullptr});
  (void)w->Start();
  clipboard::ChannelConfig cfg;
  cfg.source = [w] { return w; };
  cfg.desktop = [] {
    clipboard::DesktopView v;
    v.ready = true;
    return v;
  };
  auto channel = clipboard::Channel::New(std::move(cfg));
  auto dc = std::make_shared<CountingChannel>();
  channel->Accept(dc);
  std::mutex& mu = dc->mu;
  std::condition_variable& cv = dc->cv;
  std::uint64_t& seen = dc->changed;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen >= 1; });  // the first read
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::uint64_t want = 0;
    {
      std::lock_guard lock(mu);
      want = seen + 1;
    }
    bool marker = false;
    (*other)->WriteText("copy " + std::to_string(++n), marker);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen >= want; })) {
      state.SkipWithError("no entry within 5 s");
      break;
    }
  }
  channel->Close();
  w->Close();
}

void BM_CopyToChannelWoken(benchmark::State& state) { CopyToChannel(state, true); }
void BM_CopyToChannelPolling(benchmark::State& state) { CopyToChannel(state, false); }
BENCHMARK(BM_CopyToChannelWoken)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CopyToChannelPolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
