#include "rtc/sctp/usrsctp_runtime.h"

#include <pthread.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "core/format.h"
#include "core/log.h"

namespace qv::rtc::sctp {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kTimerTick{10};
// How long the last release waits for usrsctp to free its sockets before it
// gives up on finishing and leaves the stack running.
constexpr milliseconds kFinishBound{500};
constexpr milliseconds kFinishRetry{5};

struct Route {
  // Held while a call is in the client so that Detach can wait for it;
  // recursive because usrsctp may re-enter on the same thread.
  std::recursive_mutex mu;
  std::weak_ptr<UsrsctpClient> client;  // guarded by mu; empty once detached
};

struct Runtime {
  std::mutex life_mu;
  int registrations = 0;             // guarded by life_mu; holds count too
  uintptr_t next_id = 1;             // guarded by life_mu
  std::jthread timer;                // guarded by life_mu
  std::atomic<bool> running{false};  // written under life_mu

  std::shared_mutex routes_mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Route>> routes;  // guarded by routes_mu
};

// Never destroyed: usrsctp's callbacks may still look it up while the
// process exits.
Runtime& TheRuntime() {
  static Runtime* runtime = new Runtime;
  return *runtime;
}

std::shared_ptr<Route> FindRoute(void* addr) {
  Runtime& rt = TheRuntime();
  std::shared_lock lock(rt.routes_mu);
  auto it = rt.routes.find(reinterpret_cast<uintptr_t>(addr));
  return it == rt.routes.end() ? nullptr : it->second;
}

int ConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  std::shared_ptr<Route> route = FindRoute(addr);
  if (!route) return 0;  // the association is gone; the packet goes nowhere
  std::lock_guard lock(route->mu);
  if (auto client = route->client.lock()) {
    client->OnOutgoingPacket({static_cast<const uint8_t*>(buffer), length});
  }
  return 0;
}

void Upcall(struct socket* /*sock*/, void* arg, int /*flags*/) {
  std::shared_ptr<Route> route = FindRoute(arg);
  if (!route) return;
  std::lock_guard lock(route->mu);
  if (auto client = route->client.lock()) client->OnSocketEvent();
}

void DebugPrintf(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log::Printf("[SCTP] usrsctp: %s", std::string_view(line));
}

void TimerLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  auto last = steady_clock::now();
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, kTimerTick, [] { return false; });
    const auto now = steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - last);
    if (elapsed.count() > 0) {
      last += elapsed;
      usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
    }
  }
}

std::jthread StartTimer() {
  std::jthread timer(TimerLoop);
  pthread_setname_np(timer.native_handle(), "qv-sctp-timer");
  return timer;
}

void StartStackLocked(Runtime& rt) {
  usrsctp_init_nothreads(0, ConnOutput, DebugPrintf);
  // Data channels run over DTLS: no ECN, and no address reconfiguration on a
  // single AF_CONN path.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auto_asconf(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // Small RTTs over a local path otherwise wait for the 200 ms delayed SACK.
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // Data-channel senders are mostly application-limited: a file download
  // keeps a few chunks in flight and waits for the viewer's acknowledgement
  // before the next, so the association goes quiet between bursts. usrsctp's
  // default clamps cwnd to what is in flight plus four packets before every
  // output, which restarts each burst after a quiet spell from four packets
  // and costs several round trips per chunk. Keep the window the congestion
  // control earned (loss and the idle-RTO reset still shrink it) and let
  // cwnd alone bound a burst.
  usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
  usrsctp_sysctl_set_sctp_max_burst_default(0);
  // Ten packets to start with rather than three (as TCP since RFC 6928).
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  rt.timer = StartTimer();
  rt.running.store(true);
}

void FinishStackLocked(Runtime& rt) {
  rt.timer.request_stop();
  rt.timer.join();
  const auto deadline = steady_clock::now() + kFinishBound;
  for (;;) {
    if (usrsctp_finish() == 0) {
      rt.running.store(false);
      return;
    }
    if (steady_clock::now() >= deadline) break;
    // Sockets still draining: run their timers by hand until they go.
    std::this_thread::sleep_for(kFinishRetry);
    usrsctp_handle_timers(static_cast<uint32_t>(kFinishRetry.count()));
  }
  log::Printf("[SCTP] usrsctp still has sockets after %v; it stays running", kFinishBound);
  rt.timer = StartTimer();
}

}  // namespace

Result<std::unique_ptr<UsrsctpRegistration>> UsrsctpRegistration::Acquire(
    std::weak_ptr<UsrsctpClient> client) {
  Runtime& rt = TheRuntime();
  std::lock_guard life(rt.life_mu);
  if (!rt.running.load()) StartStackLocked(rt);
  const uintptr_t id = rt.next_id++;
  auto route = std::make_shared<Route>();
  route->client = std::move(client);
  {
    std::unique_lock lock(rt.routes_mu);
    rt.routes.emplace(id, std::move(route));
  }
  usrsctp_register_address(reinterpret_cast<void*>(id));
  ++rt.registrations;
  return std::unique_ptr<UsrsctpRegistration>(new UsrsctpRegistration(id));
}

void UsrsctpRegistration::InstallUpcall(struct socket* sock) const {
  usrsctp_set_upcall(sock, Upcall, address());
}

void UsrsctpRegistration::Detach() {
  if (detached_) return;
  detached_ = true;
  Runtime& rt = TheRuntime();
  std::shared_ptr<Route> route;
  {
    std::unique_lock lock(rt.routes_mu);
    auto it = rt.routes.find(id_);
    if (it == rt.routes.end()) return;
    route = std::move(it->second);
    rt.routes.erase(it);
  }
  std::lock_guard lock(route->mu);  // waits for a call in progress
  route->client.reset();
}

UsrsctpRegistration::~UsrsctpRegistration() {
  Detach();
  Runtime& rt = TheRuntime();
  std::lock_guard life(rt.life_mu);
  usrsctp_deregister_address(address());
  if (--rt.registrations == 0) FinishStackLocked(rt);
}

UsrsctpHold UsrsctpHold::Acquire() {
  Runtime& rt = TheRuntime();
  std::lock_guard life(rt.life_mu);
  if (!rt.running.load()) StartStackLocked(rt);
  ++rt.registrations;
  UsrsctpHold hold;
  hold.held_ = true;
  return hold;
}

UsrsctpHold& UsrsctpHold::operator=(UsrsctpHold&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

UsrsctpHold::~UsrsctpHold() { Release(); }

void UsrsctpHold::Release() {
  if (!held_) return;
  held_ = false;
  Runtime& rt = TheRuntime();
  std::lock_guard life(rt.life_mu);
  if (--rt.registrations == 0) FinishStackLocked(rt);
}

bool UsrsctpRunning() { return TheRuntime().running.load(); }

}  // namespace qv::rtc::sctp
