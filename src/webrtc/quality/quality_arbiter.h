// The per-peer record of the committed quality revision and of every answer
// given to a "quality_request": repeats get the first answer byte for byte,
// the first decoded request pins the connection epoch, and each admitted
// request is answered exactly once through TerminalResult.
//
// One per peer, kept for its life. Thread-safe: answers come from the request
// handling and from the quality worker; the arbiter lock is a leaf and is
// released before anything is sent. The operation lock serialises the
// handling of requests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::webrtc {

// The quality now in force, as an "applied" answer carries it.
struct EffectiveQuality {
  std::int64_t bitrate_kbps = 0;
  std::string codec;
  int fps = 0;
  std::string hardware_status = "unknown";  // "hardware", "software" or "unknown"
  int width = 0;
  int height = 0;
  double scale = 1.0;
  std::optional<bool> seamless;
};
json::Value EffectiveQualityToJson(const EffectiveQuality& e);

struct QualityMeta {
  std::uint64_t revision = 0;
  std::string epoch;
  std::string origin = "session_start";
  std::string reason = "session_start";
};

// Which request an answer is for.
struct QualityAnswerKey {
  std::string epoch;
  std::string request_id;
  std::string mode;  // as received
  bool operator==(const QualityAnswerKey&) const = default;
};

class QualityArbiter {
 public:
  // `emit` sends one "quality_result" on the reliable control channel.
  explicit QualityArbiter(std::function<void(std::string_view bytes)> emit);

  std::mutex& op_mu() { return op_mu_; }

  enum class Admission {
    kFresh,         // go on handling it
    kRepeated,      // the stored answer was sent again
    kEpochChanged,  // answered "superseded"
  };
  // The repeat check and the epoch pin of a decoded request with usable ids.
  // For another epoch the "superseded" answer is recorded, then
  // `invalidate` runs (no lock of the arbiter held) and only then is the
  // answer sent: once the viewer hears "superseded", no automatic change of
  // the old epoch can still land.
  Admission Admit(const QualityAnswerKey& key, const std::function<void()>& invalidate);

  // Answers: the revision after this answer is returned (and carried).
  std::uint64_t TerminalResult(const QualityAnswerKey& key, std::string_view status,
                               std::string_view reason,
                               const std::optional<EffectiveQuality>& effective, bool commit);

  // A change committed without a request (the automatic loop).
  void RecordCommit(const std::string& origin, const std::string& reason);
  void SetSuppressAuto(bool on);
  QualityMeta Snapshot() const;

  static constexpr std::size_t kLedgerSize = 64;

 private:
  static std::string KeyOf(const QualityAnswerKey& k);
  std::string ResultBytes(const QualityAnswerKey& key, std::string_view status,
                          std::string_view reason, const std::optional<EffectiveQuality>& eff,
                          std::uint64_t revision) const;
  void RecordLocked(const std::string& key, const std::string& bytes);

  const std::function<void(std::string_view)> emit_;
  std::mutex op_mu_;
  mutable std::mutex mu_;
  std::uint64_t revision_ = 0;                 // guarded by mu_
  std::string epoch_;                          // guarded by mu_
  std::string origin_, reason_;                // guarded by mu_
  bool suppress_auto_ = false;                 // guarded by mu_
  std::map<std::string, std::string> ledger_;  // guarded by mu_
  std::deque<std::string> order_;              // guarded by mu_
};

}  // namespace qv::webrtc
