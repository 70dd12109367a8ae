// A media peer's ICE account for support and for the service: remote
// candidate lines as the logs show them, the ufrags of the applied remote
// description, and the one media outcome per peer (how the path ended up
// and how long it took). Pure logic; the peer feeds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "webrtc/diagnostics/selected_pair.h"

namespace qv::webrtc::diagnostics {

struct RemoteCandidateDiagnostic {
  std::string type;
  std::string protocol;
  std::string address;
  int port = 0;  // 0 when unreadable
  std::uint64_t generation = 0;
  std::uint64_t attempt_id = 0;
  std::string ufrag_match = "unknown";  // "yes", "no", "unknown"
  std::string outcome;                  // set by the caller ("added", "buffered", ...)

  // "type=%s protocol=%s address=%s port=%d generation=%d attempt=%d
  // ufrag_match=%s outcome=%s".
  std::string String() const;
};

// nullopt: fewer than six fields.
std::optional<RemoteCandidateDiagnostic> ParseRemoteCandidateDiagnostic(std::string_view line);
// The field after the first "ufrag" from the seventh on, or "".
std::string CandidateUfrag(std::string_view line);
// Every non-empty "a=ice-ufrag:" value of a description.
std::set<std::string> AppliedRemoteUfrags(std::string_view sdp);

// The one outcome of a peer: the first "connected" or "failed" after the
// first applied offer, handed out exactly once (by the state's own path or
// by the close, which hands out "aborted" when nothing was noted).
// Thread-safe.
class OutcomeTracker {
 public:
  struct Noted {
    std::string state;
    std::int64_t elapsed_ms = 0;
  };
  void MarkOfferApplied(Clock::MonoTime at);
  void NoteState(std::string_view state, Clock::MonoTime at);
  // A noted state not yet handed out (marked handed out).
  std::optional<Noted> TakePending();
  // At close: nothing when handed out already; else the noted state, or
  // "aborted" with the time since the offer.
  std::optional<Noted> TakeFinal(Clock::MonoTime now);
  void Store(const MediaOutcome& outcome);
  std::optional<MediaOutcome> Last() const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::MonoTime> offer_applied_at_;  // guarded by mu_
  std::string state_;                                // guarded by mu_
  std::int64_t elapsed_ms_ = 0;                      // guarded by mu_
  bool emitted_ = false;                             // guarded by mu_
  std::optional<MediaOutcome> result_;               // guarded by mu_
};

}  // namespace qv::webrtc::diagnostics
