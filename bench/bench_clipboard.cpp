// Time from a copy by another application to the watcher's entry, under
// Xvfb: a second X11 pasteboard plays the other application and writes new
// text each iteration; the time is taken until the watcher's listener runs
// (the entry is then one send away from the viewer). "woken": the XFixes
// notice wakes the poll loop; "polling": the notice is ignored and only the
// 250 ms poll finds the change.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/clipboard/x11_pasteboard.h"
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

void CopyToEntry(benchmark::State& state, bool woken) {
  auto server = xvfb::XvfbServer::Start(64, 64);
  if (!server) return state.SkipWithError(server.error().Text().c_str());
  auto board = platform::X11Pasteboard::Open((*server)->display_name());
  auto other = platform::X11Pasteboard::Open((*server)->display_name());
  if (!board || !other) return state.SkipWithError("no pasteboard");
  PollingOnly polling(**board);
  platform::Pasteboard* watched =
      woken ? static_cast<platform::Pasteboard*>(board->get()) : &polling;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t seen = 0;
  clipboard::WatcherOptions options;
  options.session_id = "bench";
  options.listener = [&](const clipboard::Entry&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
  };
  auto w = clipboard::Watcher::New(RealClock(), std::move(options),
                                   {.pasteboard = watched, .lock_source = nullptr});
  (void)w->Start();
  w->SetDesktopAllowed(true);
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
  w->Close();
}

void BM_CopyToEntryWoken(benchmark::State& state) { CopyToEntry(state, true); }
void BM_CopyToEntryPolling(benchmark::State& state) { CopyToEntry(state, false); }
BENCHMARK(BM_CopyToEntryWoken)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_CopyToEntryPolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
