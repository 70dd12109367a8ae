// Consent and liveness of the selected pair, decided without threads or
// clocks: the agent feeds it times and packets, it answers with the next
// consent check to send and with the pair's verdict.
//
// libnice keeps its keepalive and consent timing to itself (25 s and 30 s), so
// the agent sends its own consent checks (RFC 7675): STUN Binding requests on
// the selected pair, signed with the peer's password. A peer answers them like
// any connectivity check; libnice does not recognise our transaction and hands
// the answer to the component's receiver, where this class claims it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::rtc::ice {

using TransactionId = std::array<uint8_t, 12>;

// An RFC 8445 Binding request: USERNAME, PRIORITY, ICE-CONTROLLING or
// ICE-CONTROLLED, MESSAGE-INTEGRITY keyed with `password`, FINGERPRINT.
std::vector<uint8_t> BuildBindingRequest(const TransactionId& id, std::string_view username,
                                         std::string_view password, uint32_t priority,
                                         bool controlling, uint64_t tie_breaker);

// The transaction of a Binding success or error response, or nullopt when the
// packet is not one (wrong class or method, no magic cookie, bad length).
std::optional<TransactionId> BindingResponseId(std::span<const uint8_t> packet);

// True when a packet starts like a STUN message (RFC 7983: first byte 0..3).
bool LooksLikeStun(std::span<const uint8_t> packet);

class Liveness {
 public:
  using Time = std::chrono::steady_clock::time_point;
  enum class Verdict { kAlive, kDisconnected, kFailed };

  Liveness(std::chrono::milliseconds disconnected, std::chrono::milliseconds failed)
      : disconnected_(disconnected), failed_(failed) {}

  // A pair was (re)selected or traffic arrived: the pair is alive at `now`.
  void Alive(Time now) { last_alive_ = std::max(last_alive_, now); }

  // Starts afresh (a new pair, a restart): alive at `now`, nothing pending.
  void Reset(Time now) {
    last_alive_ = now;
    pending_.clear();
  }

  // Remembers a consent check in flight; only the last few count, so an
  // answer to a check long given up on still proves the peer is there.
  void Sent(const TransactionId& id, Time at = Time{});

  // True when `id` answers one of our checks (and counts as life at `now`).
  bool Answered(const TransactionId& id, Time now);

  Verdict Judge(Time now) const;

  // The round trip of the last answered check that was sent with its time.
  std::optional<std::chrono::nanoseconds> last_round_trip() const { return last_round_trip_; }

 private:
  static constexpr size_t kRemembered = 16;
  std::chrono::milliseconds disconnected_;
  std::chrono::milliseconds failed_;
  Time last_alive_{};
  struct Pending {
    TransactionId id;
    Time sent;
  };
  std::deque<Pending> pending_;
  std::optional<std::chrono::nanoseconds> last_round_trip_;
};

}  // namespace qv::rtc::ice
