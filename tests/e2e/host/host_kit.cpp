#include "host_kit.h"

#include <pthread.h>

#include <csignal>
#include <thread>
#include <utility>

#include "core/log.h"

namespace qv::e2e {

std::string ArgValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

bool HasFlag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

void ExitLatch::Finish(int status) {
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  status_ = status;
  cv_.notify_all();
}

bool ExitLatch::Done() {
  std::lock_guard lock(mu_);
  return done_;
}

int ExitLatch::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return status_;
}

bool ExitLatch::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

Result<std::unique_ptr<SignalClient>> ConnectRelay(std::string_view url,
                                                   std::function<void(std::string)> on_message,
                                                   std::shared_ptr<ExitLatch> exit) {
  auto signal = SignalClient::Connect(url, std::move(on_message), [exit](Error reason) {
    log::Printf("[E2E] signaling ended: %v", reason);
    exit->Finish(0);
  });
  if (!signal) log::Printf("[E2E] %v", signal.error());
  return signal;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals(std::shared_ptr<ExitLatch> exit) {
  std::thread([exit = std::move(exit)] {
    const sigset_t set = StopSignals();
    int received = 0;
    if (sigwait(&set, &received) != 0) return;
    log::Printf("[E2E] signal %d: closing", received);
    exit->Finish(0);
  }).detach();
}

void KeepToLoopback(rtc::ice::Settings& ice) {
  ice.allow_loopback = true;
  ice.interface_filter = [](std::string_view name) { return name == "lo"; };
  ice.address_filter = [](const std::string& ip) { return ip == "127.0.0.1"; };
}

json::Value CandidateMessage(const std::optional<rtc::ice::CandidateInit>& candidate) {
  json::Value m = json::Value::object();
  if (!candidate) {
    m["type"] = "end-of-candidates";
    return m;
  }
  m["type"] = "candidate";
  json::Value init = json::Value::object();
  init["candidate"] = candidate->candidate;
  init["sdpMid"] = candidate->sdp_mid;
  init["sdpMLineIndex"] = candidate->sdp_mline_index;
  m["candidate"] = std::move(init);
  return m;
}

bool AddRelayedCandidate(rtc::peer::PeerConnection& pc, std::string_view type,
                         json::ObjectReader& message) {
  if (type == "end-of-candidates") {
    static_cast<void>(pc.AddIceEndOfCandidates());
    return true;
  }
  if (type != "candidate") return false;
  const json::Value* c = message.Raw("candidate");
  if (!c || !c->is_object()) return true;
  json::ObjectReader cr(*c);
  rtc::ice::CandidateInit init;
  init.candidate = cr.String("candidate").value_or("");
  init.sdp_mid = cr.String("sdpMid").value_or("");
  init.sdp_mline_index = cr.Int("sdpMLineIndex").value_or(0);
  init.username_fragment = cr.String("usernameFragment").value_or("");
  if (init.candidate.empty()) {
    static_cast<void>(pc.AddIceEndOfCandidates());
  } else if (auto ok = pc.AddIceCandidate(init); !ok) {
    log::Printf("[E2E] candidate refused: %v", ok.error());
  }
  return true;
}

}  // namespace qv::e2e
