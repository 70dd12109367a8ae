// How many bytes went through a TURN relay: reported to the signaling
// client every 60 s while the selected pair is relayed, and once at close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/serial_executor.h"
#include "rtc/peer/stats.h"

namespace qv::webrtc::icepolicy {

inline constexpr std::chrono::seconds kRelayUsageInterval{60};

struct RelayUsage {
  std::uint64_t generation = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::string relay_protocol;  // "udp", "tcp", "tls", or "" (only the remote side relays)
  friend bool operator==(const RelayUsage&, const RelayUsage&) = default;
};

// The selected pair's figures when either of its candidates is a relay.
std::optional<RelayUsage> RelayUsageFromStats(const rtc::peer::stats::Report& report,
                                              std::uint64_t generation);

using RelayUsageFn = std::function<void(const RelayUsage&)>;

// One peer's reporter, from attachment to close. Thread-safe.
class RelayUsageReporter {
 public:
  struct Options {
    Clock* clock = nullptr;  // required
    std::uint64_t generation = 0;
    std::function<rtc::peer::stats::Report()> stats;  // required
    RelayUsageFn on_usage;                            // required
  };
  explicit RelayUsageReporter(Options options);
  ~RelayUsageReporter();
  RelayUsageReporter(const RelayUsageReporter&) = delete;
  RelayUsageReporter& operator=(const RelayUsageReporter&) = delete;

  // At close, before the stack closes: the ticker stops, the statistics are
  // read once more and a relayed pair's final figures go out on a task of
  // their own. Only the first call does anything.
  void Finish();

 private:
  void Call(const RelayUsage& usage);

  const Options opts_;
  std::once_flag finished_;
  SerialExecutor final_{"qv-relay-usage"};
  std::jthread ticker_;
};

}  // namespace qv::webrtc::icepolicy
