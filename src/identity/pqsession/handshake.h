// The host's side of the post-quantum handshake: "pq_init" in, "pq_resp"
// out, "pq_fin" in, and a Session from which the sealed record layer makes
// one sealer and one opener per channel.
//
// The browser sends a fresh X-Wing public key; the host answers with an
// encapsulation, its Ed25519 signature of the transcript and a confirmation
// code; the browser finishes with the operator's ECDSA signature and its own
// code. Everything either side or the enclosing session knows is bound into
// one SHA-256 transcript hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "identity/mlkem/xwing.h"
#include "identity/pqsession/errors.h"
#include "identity/pqsession/key_source.h"
#include "identity/pqsession/messages.h"
#include "identity/pqsession/record.h"
#include "identity/pqsession/signer.h"
#include "identity/pqsession/transcript.h"

namespace qv::pqsession {

using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;
using EphemeralSource = std::function<Result<mlkem::X25519PrivateKey>()>;
using HostSignFn = std::function<Result<std::string>(std::string_view message)>;

struct ResponderConfig {
  std::string mode;  // "webrtc" or "relay"
  std::string session_id;
  std::uint64_t generation = 0;
  std::shared_ptr<const OperatorKey> operator_key;  // null: none pinned
  std::string host_key;                             // set by NewHostResponder
  HostSignFn sign_host;                             // set by NewHostResponder
  std::string fp_browser;  // 32 bytes in "webrtc" mode, empty in "relay" mode
  std::string fp_host;
  std::vector<std::string> channels;
  // Left empty by every caller: the system's secure random source, the
  // standard ML-KEM-768 encapsulation, a fresh X25519 key and the system
  // clock. Tests inject them.
  RandomSource rand;
  mlkem::Encapsulator encap;
  EphemeralSource eph_x;
  Clock* clock = nullptr;
};

// X-Wing encapsulation to `pk` with `encap` for the ML-KEM half and `eph` as
// the ephemeral X25519 key; every failure is ErrInvalidXWing.
Result<mlkem::XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> pk,
                                                   const mlkem::Encapsulator& encap,
                                                   const mlkem::X25519PrivateKey& eph);

enum class Role : std::uint8_t { kHost = 0 };

// The keys of one finished handshake. Thread-safe.
class Session {
 public:
  // The channel's only sealer, for the host-to-browser direction.
  Result<std::shared_ptr<pqsession::Sealer>> Sealer(std::string_view channel);
  // The channel's only opener, for the browser-to-host direction.
  Result<std::unique_ptr<pqsession::Opener>> Opener(std::string_view channel, bool ordered);
  std::string TranscriptHash() const;
  // Destroys the key source: live epochs keep working, the next derivation
  // fails.
  void Destroy();
  Role role() const { return Role::kHost; }

 private:
  friend class Responder;
  Session(std::shared_ptr<KeySource> keys, Hash32 th, Clock& clock)
      : keys_(std::move(keys)), th_(th), clock_(clock) {}
  Result<void> Issue(std::string_view kind, std::string_view channel);

  const std::shared_ptr<KeySource> keys_;
  const Hash32 th_;
  Clock& clock_;
  std::mutex mu_;
  std::set<std::string, std::less<>> issued_;  // guarded by mu_
};

// One handshake attempt. Init, Fin and Fail serialise on its mutex; Init
// calls the signer while holding it.
class Responder {
 public:
  enum class State { kNew = 0, kAnswered = 1, kDone = 2, kFailed = 3 };

  // The "pq_resp" JSON for a "pq_init".
  Result<std::string> Init(std::string_view raw);
  // The session for a "pq_fin".
  Result<std::shared_ptr<Session>> Fin(std::string_view raw);
  // Marks the handshake failed unless it is done.
  void Fail();
  State state() const;

 private:
  friend Result<std::unique_ptr<Responder>> NewResponder(ResponderConfig cfg);
  explicit Responder(ResponderConfig cfg) : cfg_(std::move(cfg)) {}
  Error FailLocked(Error err);
  Result<std::string> InitLocked(std::string_view raw);
  Result<std::shared_ptr<Session>> FinLocked(std::string_view raw);

  mutable std::mutex mu_;
  const ResponderConfig cfg_;
  State state_ = State::kNew;        // guarded by mu_
  Hash32 th_{};                      // guarded by mu_
  std::shared_ptr<KeySource> keys_;  // guarded by mu_
};

// A responder for a configuration whose host key and host signing are
// already set; ErrIncompleteConfig without them or without a channel.
Result<std::unique_ptr<Responder>> NewResponder(ResponderConfig cfg);

// A responder whose host key and host signing come from `signer`; the
// signer is called with `ctx`, so the caller's deadline also bounds signing
// inside Init.
Result<std::unique_ptr<Responder>> NewHostResponder(const Context& ctx,
                                                    std::shared_ptr<HostSigner> signer,
                                                    ResponderConfig cfg);

}  // namespace qv::pqsession
