// What every end-to-end host program shares: its command line, its exit, the
// stop signals, loopback-only ICE and the relay's candidate messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "rtc/ice/settings.h"
#include "rtc/peer/peer_connection.h"
#include "signal_client.h"

namespace qv::e2e {

// The word after `name` on the command line, or "" when it is absent.
std::string ArgValue(int argc, char** argv, std::string_view name);
bool HasFlag(int argc, char** argv, std::string_view name);

// The host's end: the first Finish decides the exit status.
class ExitLatch {
 public:
  void Finish(int status);
  bool Done();
  // The status, once finished.
  int Wait();
  // True once finished; false when `deadline` came first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int status_ = 0;
};

// The dev service's relay at `url`: each message to `on_message`; when the
// relay ends, the host ends with status 0.
Result<std::unique_ptr<SignalClient>> ConnectRelay(std::string_view url,
                                                   std::function<void(std::string)> on_message,
                                                   std::shared_ptr<ExitLatch> exit);

// First thing in main: SIGPIPE is ignored, and SIGTERM and SIGINT are blocked
// so that every thread started afterwards leaves them to WatchStopSignals.
void BlockStopSignals();
// Takes SIGTERM or SIGINT on a thread of its own and finishes `exit` with 0.
// The thread holds the latch: a signal can arrive while main is returning.
void WatchStopSignals(std::shared_ptr<ExitLatch> exit);

// The tests run on loopback only.
void KeepToLoopback(rtc::ice::Settings& ice);

// {"type":"candidate","candidate":{...}}, or {"type":"end-of-candidates"}
// for the end of gathering.
json::Value CandidateMessage(const std::optional<rtc::ice::CandidateInit>& candidate);
// Hands a relayed "candidate" or "end-of-candidates" to `pc`; false for any
// other message type.
bool AddRelayedCandidate(rtc::peer::PeerConnection& pc, std::string_view type,
                         json::ObjectReader& message);

}  // namespace qv::e2e
