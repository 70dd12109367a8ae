// The host controller's publication path, on the fake clock over a scripted
// signaling link (no network, no timers firing):
//
// StateToListener: a "session_code" rotation is handed to the client's link
// and the time is taken until the controller's listener runs, i.e. the
// client's read wake, the frame's decode and dispatch, the state handler the
// controller installed, HandleSessionState and UpdateStatus. Each rotation
// changes the shown code. Paced at the given rate per second (0: the next
// change goes out as soon as the listener saw the last one).
//
// AllocationsOver100kChanges: the same path flat out for 100,000 changes;
// allocations per change over the first and the last 10,000, and the growth
// of live allocations (new minus delete, all threads) between change 10,000
// and change 100,000.
//
// Snapshot: one GetSnapshot with a consent request pending (delivered on the
// link) while the status shows an active session and its card.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/log.h"
#include "hostui/controller.h"
#include "hostui/uistate/status.h"
#include "identity/pqsession/initiator_test_util.h"
#include "platform/keystore/fake_keystore.h"
#include "signaling/client.h"
#include "signaling/fake_transport.h"
#include "signaling/message.h"

namespace {
std::atomic<long> g_news{0};
std::atomic<long> g_deletes{0};
}  // namespace

// g++ sees these malloc/free pairs through operator new and delete and takes
// them for mismatched; they are the replacement pair itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) g_deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) g_deletes.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace qv;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kBound = 5s;  // a change that takes longer fails the run

// A controller with its client connected and showing a code; the listener
// notes when it was last called.
class Rig {
 public:
  Rig() {
    // The client logs every rotation; 100,000 lines would time the terminal.
    previous_log_ = log::SetOutput([](std::string_view) {});
    link_ = std::make_shared<signaling::FakeLink>(clock_);
    dialer_.PushLink(link_);
    hostui::Options o;
    o.clock = &clock_;
    o.server_url = "wss://example.test/ws";
    o.version.development = true;  // no update check
    o.language = "en";
    o.install_state = [] { return desktopinstall::State{}; };
    // Never the user's own account state file.
    o.account.default_state_file = []() -> Result<std::shared_ptr<enroll::StateFile>> {
      return Fail(Error::New("no configuration folder in the bench"));
    };
    o.prover = {.signed_identity = [] { return false; },
                .key_store = std::make_shared<platform::FakeKeyStore>(),
                .device_id = [] { return std::string("dev-1"); },
                .clock = &clock_};
    o.agent_info = [] {
      signaling::AgentInfo a;
      a.machine_id = "host-1";
      a.hostname = "host";
      return a;
    };
    o.new_client = [this](const std::string& url, const signaling::AgentInfo& agent) {
      signaling::ClientOptions co;
      co.random = [] { return 0.5; };
      co.new_uuid = [] { return std::string("uuid-1"); };
      co.build = [] { return buildinfo::Version{}; };
      auto c = std::make_shared<signaling::Client>(url, agent, dialer_, clock_, co);
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      return c;
    };
    controller_ = std::make_unique<hostui::Controller>(std::move(o));
    controller_->Subscribe([this] {
      const auto now = Steady::now();
      {
        std::lock_guard lock(mu_);
        ++calls_;
        last_call_ = now;
      }
      cv_.notify_all();
    });
    controller_->Start();
    if (!link_->AwaitWritten(1)) {
      error_ = "the client never registered";
      return;
    }
    link_->DeliverText(
        R"({"type":"session_created","payload":{"session_id":"s-1","code":"ABCD1234","instance_id":"inst"}})");
    if (!Await([&] {
          const auto s = controller_->Status();
          return s.connected && s.session_code == "ABCD1234";
        })) {
      error_ = "the code never showed";
    }
  }

  ~Rig() {
    controller_.reset();
    clients_.clear();
    log::SetOutput(std::move(previous_log_));
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const char* error() const { return error_; }
  hostui::Controller& controller() { return *controller_; }
  signaling::FakeLink& link() { return *link_; }
  FakeClock& clock() { return clock_; }

  // Rotates the code and waits for the listener; the time from the hand-over
  // to the listener's call, or a negative time when none came within kBound.
  Steady::duration Rotate(std::uint64_t n) {
    std::string frame = (n % 2 == 0) ? rotate_even_ : rotate_odd_;
    std::unique_lock lock(mu_);
    const std::uint64_t want = calls_ + 1;
    lock.unlock();
    const auto sent = Steady::now();
    link_->DeliverText(std::move(frame));
    lock.lock();
    if (!cv_.wait_for(lock, kBound, [&] { return calls_ >= want; })) return -1ns;
    return last_call_ - sent;
  }
  std::string ExpectedCode(std::uint64_t n) const { return n % 2 == 0 ? "EFGH5678" : "JKLM9012"; }
  // Waits, at most kBound, for a notification after which `holds` is true;
  // `holds` runs without the rig's lock.
  bool Await(const std::function<bool()>& holds) {
    const auto until = Steady::now() + kBound;
    std::unique_lock lock(mu_);
    for (;;) {
      const std::uint64_t seen = calls_;
      lock.unlock();
      if (holds()) return true;
      lock.lock();
      if (!cv_.wait_until(lock, until, [&] { return calls_ != seen; })) return false;
    }
  }
  std::uint64_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  const std::string rotate_even_ =
      R"({"type":"session_code","payload":{"session_id":"s-1","code":"EFGH5678"}})";
  const std::string rotate_odd_ =
      R"({"type":"session_code","payload":{"session_id":"s-1","code":"JKLM9012"}})";

  log::Output previous_log_;
  const char* error_ = nullptr;
  FakeClock clock_;
  signaling::FakeDialer dialer_;
  std::shared_ptr<signaling::FakeLink> link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t calls_ = 0;                                  // guarded by mu_
  Steady::time_point last_call_;                             // guarded by mu_
  std::vector<std::shared_ptr<signaling::Client>> clients_;  // guarded by mu_
  std::unique_ptr<hostui::Controller> controller_;
};

double Micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Whether every change reached the listener once and the last one shows.
bool Consistent(Rig& rig, std::uint64_t before, std::uint64_t changes, std::uint64_t last) {
  return rig.Calls() - before == changes &&
         rig.controller().Status().session_code == rig.ExpectedCode(last);
}

void BM_StateToListener(benchmark::State& state) {
  Rig rig;
  if (rig.error()) return state.SkipWithError(rig.error());
  const auto per_second = state.range(0);
  const auto period = per_second > 0 ? Steady::duration(1s) / per_second : Steady::duration(0);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  const std::uint64_t before = rig.Calls();
  std::uint64_t n = 0;
  auto next = Steady::now();
  for (auto _ : state) {
    if (per_second > 0) {
      // The pace of the service, not a wait for a condition.
      std::this_thread::sleep_until(next);
      next += period;
    }
    const auto took = rig.Rotate(n++);
    if (took < 0ns) return state.SkipWithError("a change never reached the listener");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    latencies.push_back(Micros(took));
  }
  if (!Consistent(rig, before, n, n - 1)) {
    return state.SkipWithError("listener calls or the shown code do not match the changes");
  }
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["max_us"] = *std::max_element(latencies.begin(), latencies.end());
}
BENCHMARK(BM_StateToListener)
    ->ArgName("per_second")
    ->Arg(1000)
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateToListener)
    ->ArgName("per_second")
    ->Arg(0)
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AllocationsOver100kChanges(benchmark::State& state) {
  constexpr std::uint64_t kChanges = 100'000;
  constexpr std::uint64_t kWindow = 10'000;
  Rig rig;
  if (rig.error()) return state.SkipWithError(rig.error());
  for (auto _ : state) {
    const std::uint64_t before = rig.Calls();
    long first_news = 0, last_news = 0, live_at_window = 0;
    long news_at = g_news.load();
    for (std::uint64_t n = 0; n < kChanges; ++n) {
      if (n == kWindow) {
        first_news = g_news.load() - news_at;
        live_at_window = g_news.load() - g_deletes.load();
      }
      if (n == kChanges - kWindow) news_at = g_news.load();
      if (rig.Rotate(n) < 0ns) return state.SkipWithError("a change never reached the listener");
    }
    last_news = g_news.load() - news_at;
    const long live_growth = (g_news.load() - g_deletes.load()) - live_at_window;
    if (!Consistent(rig, before, kChanges, kChanges - 1)) {
      return state.SkipWithError("listener calls or the shown code do not match the changes");
    }
    state.counters["allocs_per_change_first10k"] =
        static_cast<double>(first_news) / static_cast<double>(kWindow);
    state.counters["allocs_per_change_last10k"] =
        static_cast<double>(last_news) / static_cast<double>(kWindow);
    state.counters["live_allocs_growth_10k_to_100k"] = static_cast<double>(live_growth);
  }
}
BENCHMARK(BM_AllocationsOver100kChanges)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  Rig rig;
  if (rig.error()) return state.SkipWithError(rig.error());
  // An operator asks for view and control; the window has the request.
  pqsession::testing::OperatorPair op;
  signaling::ConnectionRequestPayload p;
  p.request_id = "r1";
  p.session_id = "s-1";
  p.admin_id = "admin-1";
  p.admin_email = "op@example.com";
  p.permissions = std::vector<std::string>{"view", "control"};
  p.expires_at = FormatRFC3339(rig.clock().Now() + 60s);
  p.client_key = Base64UrlEncode(op.spki());
  rig.link().DeliverText(signaling::EncodeMessage(signaling::MakeMessage("connection_request", p)));
  if (!rig.Await([&] { return rig.controller().PendingConsent().has_value(); })) {
    return state.SkipWithError("the request never became pending");
  }
  // The status of an approved session whose operator is working, so that the
  // view draws the active card with its operator, rights and actions.
  rig.controller().UpdateStatus([](uistate::Status& s) {
    s.pending = false;
    s.active = true;
    s.session_id = "s-1";
    s.admin_session_id = "s-1";
    s.active_admin = "op@example.com";
    s.active_admin_name = "Operator";
    s.admin_name_for = "op@example.com";
  });
  const auto first = rig.controller().GetSnapshot();
  if (!first.pending || first.view.card != uistate::Card::kActive) {
    return state.SkipWithError("no pending request beside the active card");
  }
  const long news = g_news.load();
  for (auto _ : state) {
    auto snap = rig.controller().GetSnapshot();
    benchmark::DoNotOptimize(snap);
  }
  state.counters["allocs_per_snapshot"] = benchmark::Counter(
      static_cast<double>(g_news.load() - news), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
