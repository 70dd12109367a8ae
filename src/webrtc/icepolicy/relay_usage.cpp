#include "webrtc/icepolicy/relay_usage.h"

#include <condition_variable>
#include <exception>

#include "core/format.h"
#include "core/log.h"

namespace qv::webrtc::icepolicy {

std::optional<RelayUsage> RelayUsageFromStats(const rtc::peer::stats::Report& report,
                                              std::uint64_t generation) {
  namespace stats = rtc::peer::stats;
  const stats::Transport* transport = nullptr;
  for (const auto* t : report.All<stats::Transport>()) {
    if (!t->selected_candidate_pair_id.empty()) {
      transport = t;
      break;
    }
  }
  if (transport == nullptr) return std::nullopt;
  const auto* pair = report.Get<stats::CandidatePair>(transport->selected_candidate_pair_id);
  if (pair == nullptr) return std::nullopt;
  const auto* local = report.LocalCandidate(pair->local_candidate_id);
  const auto* remote = report.RemoteCandidate(pair->remote_candidate_id);
  const bool local_relay = local && local->candidate_type == "relay";
  const bool remote_relay = remote && remote->candidate_type == "relay";
  if (!local_relay && !remote_relay) return std::nullopt;
  RelayUsage u;
  u.generation = generation;
  u.bytes_sent = pair->bytes_sent;
  u.bytes_received = pair->bytes_received;
  if (local_relay) {
    const std::string& p = local->relay_protocol;
    if (p == "udp" || p == "tcp" || p == "tls") u.relay_protocol = p;
    if (p == "dtls") u.relay_protocol = "tls";
  }
  return u;
}

RelayUsageReporter::RelayUsageReporter(Options options) : opts_(std::move(options)) {
  ticker_ = std::jthread([this](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      WaitFor(*opts_.clock, lock, cv, st, kRelayUsageInterval, [&] { return st.stop_requested(); });
      if (st.stop_requested()) return;
      lock.unlock();
      if (auto u = RelayUsageFromStats(opts_.stats(), opts_.generation)) Call(*u);
      lock.lock();
    }
  });
}

RelayUsageReporter::~RelayUsageReporter() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  final_.Close();
}

void RelayUsageReporter::Finish() {
  std::call_once(finished_, [this] {
    ticker_.request_stop();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
    auto u = RelayUsageFromStats(opts_.stats(), opts_.generation);
    if (!u) return;
    final_.Post([this, usage = *u] { Call(usage); });
  });
}

void RelayUsageReporter::Call(const RelayUsage& usage) {
  try {
    opts_.on_usage(usage);
  } catch (const std::exception& e) {
    log::Printf("[TURN] relay usage callback panic: %s", std::string(e.what()));
  } catch (...) {
    log::Print("[TURN] relay usage callback panic: unknown");
  }
}

}  // namespace qv::webrtc::icepolicy
