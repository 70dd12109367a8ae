// LocalProver: the host key's lazily loading signer, and the interfaces
// through which the rest of the program reaches it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/done_signal.h"
#include "core/error.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/statements.h"
#include "identity/hostkey/store.h"

namespace qv::hostkey {

// A signer answer together with the input as the signer completed it. The
// input comes back even when signing is refused, and empty when no key could
// be loaded.
template <class T>
struct CompletedSign {
  T completed{};
  Result<Signed> result = Signed{};
};

// The public key and signature of a post-quantum handshake statement.
struct PQSignature {
  std::string public_key;
  std::string signature;
};

// Host proofs for the signaling client.
class Prover {
 public:
  virtual ~Prover() = default;
  virtual std::string_view Alg() const = 0;
  virtual Result<Proof> Prove(const Context& ctx, const ProofParams& params) = 0;
};

// The statements of a browser enrollment, and the local key replacement.
class Enroller {
 public:
  virtual ~Enroller() = default;
  virtual Result<Signed> SignEnrollComplete(const Context& ctx, const EnrollComplete& in) = 0;
  virtual Result<Signed> SignEnrollDecline(const Context& ctx, const EnrollDecline& in) = 0;
  virtual Result<Signed> SignEnrollFinish(const Context& ctx, const EnrollFinish& in) = 0;
  virtual CompletedSign<EnrollStart> SignEnrollStart(const Context& ctx, EnrollStart in) = 0;
  virtual Result<void> Unenroll(const Context& ctx) = 0;
};

// The signed removal of an enrollment.
class Unenroller {
 public:
  virtual ~Unenroller() = default;
  virtual Result<Signed> SignUnenroll(const Context& ctx, const hostkey::Unenroll& in) = 0;
};

// The new key's side of a key move.
class RotateTarget {
 public:
  virtual ~RotateTarget() = default;
  virtual CompletedSign<Rotation> SignRotateNew(const Context& ctx, Rotation in) = 0;
  virtual CompletedSign<RotationStart> SignRotateStartNew(const Context& ctx, RotationStart in) = 0;
};

// Loads the host key from its store on first use, in one background load at
// a time that any number of callers wait for, each with its own context; a
// caller that gives up leaves the load running and its result is kept. A
// loaded key stays for the prover's life (only Unenroll swaps it); a failed
// load is forgotten, so the next request loads again.
//
// Built by the host controller for each connection and shared by every task
// that signs during it; all methods are thread-safe. The lock is never held
// across a store call or a wait. The post-quantum handshake reaches
// PQSessionKey and SignPQSession through its own signer interface.
class LocalProver final : public Prover, public Enroller, public Unenroller, public RotateTarget {
 public:
  using DeviceIDFn = std::function<std::string()>;
  // Receives one formatted log line.
  using LogFn = std::function<void(std::string_view line)>;

  // `store`, `device_id` and `log` may each be absent; `clock` dates new
  // keys (RealClock() when null). Nothing is loaded yet.
  LocalProver(std::shared_ptr<Store> store, DeviceIDFn device_id, LogFn log,
              const Clock* clock = nullptr);
  // Waits for a load still running.
  ~LocalProver() override;
  LocalProver(const LocalProver&) = delete;
  LocalProver& operator=(const LocalProver&) = delete;

  // The loaded key, loading it when needed. The context's error when it
  // ends first (or had ended before the call, in which case no load starts);
  // a failed load gives ErrKeyUnavailable wrapping its cause.
  Result<std::shared_ptr<const hostkey::Key>> Key(const Context& ctx);

  // "user" or "machine"; stored unchanged. Empty (never set) means "user".
  void SetKeyScope(std::string scope);

  // How many callers are waiting for the load in progress (diagnostics).
  std::size_t WaitingForLoad() const;

  // Prover:
  std::string_view Alg() const override;  // "Ed25519", with or without a key
  // Validates before loading the key.
  Result<Proof> Prove(const Context& ctx, const ProofParams& params) override;

  // Validates, then requires the "machine" scope (ErrSigninMachineOnly),
  // both before loading the key.
  Result<Proof> ProveSignin(const Context& ctx, const ProofParams& params);

  // Enroller:
  Result<Signed> SignEnrollComplete(const Context& ctx, const EnrollComplete& in) override;
  Result<Signed> SignEnrollDecline(const Context& ctx, const EnrollDecline& in) override;
  Result<Signed> SignEnrollFinish(const Context& ctx, const EnrollFinish& in) override;
  // Fills key_scope with the prover's scope and device_id with the key's.
  CompletedSign<EnrollStart> SignEnrollStart(const Context& ctx, EnrollStart in) override;
  // Replaces the host key with a new one; nothing is replaced while no key
  // could be loaded.
  Result<void> Unenroll(const Context& ctx) override;

  // Unenroller:
  Result<Signed> SignUnenroll(const Context& ctx, const hostkey::Unenroll& in) override;

  // RotateTarget:
  // Fills new_kfp, key_scope and device_id from the key and the prover.
  CompletedSign<Rotation> SignRotateNew(const Context& ctx, Rotation in) override;
  // Fills new_kfp and device_id from the key.
  CompletedSign<RotationStart> SignRotateStartNew(const Context& ctx, RotationStart in) override;

  // The post-quantum handshake's signer:
  // A fresh copy of the 32-byte public key.
  Result<std::string> PQSessionKey(const Context& ctx);
  // Refuses a hash that is not 32 bytes before loading the key.
  Result<PQSignature> SignPQSession(const Context& ctx, std::string_view transcript_hash);

 private:
  std::string Scope() const;
  std::string CurrentDeviceID() const;
  // The injected clock's wall time, as the key loader takes it.
  std::function<Clock::WallTime()> Now() const;
  void RunLoad(std::shared_ptr<DoneSignal> done);

  const std::shared_ptr<Store> store_;
  const DeviceIDFn device_id_;
  const LogFn log_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const hostkey::Key> key_;  // guarded by mu_
  std::shared_ptr<DoneSignal> loading_;      // guarded by mu_; set while a load runs
  std::optional<Error> load_err_;            // guarded by mu_
  std::string key_scope_;                    // guarded by mu_
  std::size_t waiting_ = 0;                  // guarded by mu_
  std::thread loader_;                       // guarded by mu_; the latest load task
};

// A prover over `store`, the device-identifier function and the log.
std::shared_ptr<LocalProver> NewLocalProver(std::shared_ptr<Store> store,
                                            LocalProver::DeviceIDFn device_id,
                                            LocalProver::LogFn log, const Clock* clock = nullptr);

}  // namespace qv::hostkey
