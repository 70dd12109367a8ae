#include "identity/hostkey/prover.h"

#include <utility>

#include "core/format.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/load.h"

namespace qv::hostkey {

LocalProver::LocalProver(std::shared_ptr<Store> store, DeviceIDFn device_id, LogFn log,
                         const Clock* clock)
    : store_(std::move(store)),
      device_id_(std::move(device_id)),
      log_(std::move(log)),
      clock_(clock != nullptr ? *clock : RealClock()) {}

LocalProver::~LocalProver() {
  std::thread loader;
  {
    std::lock_guard lock(mu_);
    loader = std::move(loader_);
  }
  if (loader.joinable()) loader.join();
}

std::shared_ptr<LocalProver> NewLocalProver(std::shared_ptr<Store> store,
                                            LocalProver::DeviceIDFn device_id,
                                            LocalProver::LogFn log, const Clock* clock) {
  return std::make_shared<LocalProver>(std::move(store), std::move(device_id), std::move(log),
                                       clock);
}

std::function<Clock::WallTime()> LocalProver::Now() const {
  return [&clock = clock_] { return clock.Now(); };
}

std::string LocalProver::CurrentDeviceID() const { return device_id_ ? device_id_() : ""; }

void LocalProver::RunLoad(std::shared_ptr<DoneSignal> done) {
  auto loaded = Load(store_.get(), CurrentDeviceID(), Now());
  std::optional<Error> err;
  std::shared_ptr<const hostkey::Key> key;
  if (!loaded) {
    err = Errorf("%w: %w", ErrKeyUnavailable(), loaded.error());
  } else {
    key = std::move(loaded->key);
    if (log_) log_(Sprintf("[HOSTKEY] key %s kfp=%s", loaded->result, key->Fingerprint()));
  }
  {
    std::lock_guard lock(mu_);
    if (key) key_ = std::move(key);
    load_err_ = std::move(err);
    loading_.reset();
  }
  done->Close();
}

Result<std::shared_ptr<const hostkey::Key>> LocalProver::Key(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::shared_ptr<DoneSignal> done;
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (key_) return key_;
    if (!loading_) {
      loading_ = std::make_shared<DoneSignal>();
      // The previous task has already given up `loading_`; all that is left
      // of it is closing its signal, so joining it below is brief.
      finished = std::move(loader_);
      loader_ = std::thread([this, signal = loading_] { RunLoad(signal); });
    }
    done = loading_;
    ++waiting_;
  }
  if (finished.joinable()) finished.join();

  const bool completed = done->Wait(ctx.StopToken());
  std::lock_guard lock(mu_);
  --waiting_;
  if (!completed) return Fail(ctx.Err().value_or(ContextCanceled()));
  if (key_) return key_;
  if (load_err_) return Fail(*load_err_);
  // A newer load started and has not finished: this caller's load failed.
  return Fail(ErrKeyUnavailable());
}

std::size_t LocalProver::WaitingForLoad() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void LocalProver::SetKeyScope(std::string scope) {
  std::lock_guard lock(mu_);
  key_scope_ = std::move(scope);
}

std::string LocalProver::Scope() const {
  std::lock_guard lock(mu_);
  return key_scope_.empty() ? std::string(kScopeUser) : key_scope_;
}

std::string_view LocalProver::Alg() const { return kAlgorithm; }

Result<Proof> LocalProver::Prove(const Context& ctx, const ProofParams& params) {
  if (auto ok = params.Validate(); !ok) return Fail(ok.error());
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignProof(params);
}

Result<Proof> LocalProver::ProveSignin(const Context& ctx, const ProofParams& params) {
  if (auto ok = params.Validate(); !ok) return Fail(ok.error());
  if (Scope() != kScopeMachine) return Fail(ErrSigninMachineOnly());
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignSigninProof(params);
}

Result<Signed> LocalProver::SignEnrollComplete(const Context& ctx, const EnrollComplete& in) {
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignEnrollComplete(in);
}

Result<Signed> LocalProver::SignEnrollDecline(const Context& ctx, const EnrollDecline& in) {
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignEnrollDecline(in);
}

Result<Signed> LocalProver::SignEnrollFinish(const Context& ctx, const EnrollFinish& in) {
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignEnrollFinish(in);
}

CompletedSign<EnrollStart> LocalProver::SignEnrollStart(const Context& ctx, EnrollStart in) {
  auto key = Key(ctx);
  if (!key) return {.completed = {}, .result = Fail(key.error())};
  in.key_scope = Scope();
  in.device_id = (*key)->DeviceID();
  auto signed_result = (*key)->SignEnrollStart(in);
  return {.completed = std::move(in), .result = std::move(signed_result)};
}

Result<void> LocalProver::Unenroll(const Context& ctx) {
  auto current = Key(ctx);
  if (!current) return Fail(current.error());
  auto fresh = Rotate(store_.get(), CurrentDeviceID(), Now());
  if (!fresh) return Fail(Errorf("%w: %w", ErrKeyUnavailable(), fresh.error()));
  const std::string kfp = (*fresh)->Fingerprint();
  {
    std::lock_guard lock(mu_);
    key_ = std::move(*fresh);
  }
  if (log_) log_(Sprintf("[HOSTKEY] key replaced (unenrolled locally) kfp=%s", kfp));
  return {};
}

Result<Signed> LocalProver::SignUnenroll(const Context& ctx, const hostkey::Unenroll& in) {
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->SignUnenroll(in);
}

CompletedSign<Rotation> LocalProver::SignRotateNew(const Context& ctx, Rotation in) {
  auto key = Key(ctx);
  if (!key) return {.completed = {}, .result = Fail(key.error())};
  in.new_kfp = (*key)->Fingerprint();
  in.key_scope = Scope();
  in.device_id = (*key)->DeviceID();
  auto signed_result = (*key)->SignRotate(in);
  return {.completed = std::move(in), .result = std::move(signed_result)};
}

CompletedSign<RotationStart> LocalProver::SignRotateStartNew(const Context& ctx, RotationStart in) {
  auto key = Key(ctx);
  if (!key) return {.completed = {}, .result = Fail(key.error())};
  in.new_kfp = (*key)->Fingerprint();
  in.device_id = (*key)->DeviceID();
  auto signed_result = (*key)->SignRotateStart(in);
  return {.completed = std::move(in), .result = std::move(signed_result)};
}

Result<std::string> LocalProver::PQSessionKey(const Context& ctx) {
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  return (*key)->PublicKey();
}

Result<PQSignature> LocalProver::SignPQSession(const Context& ctx,
                                               std::string_view transcript_hash) {
  auto statement = PQSessionStatement(transcript_hash);
  if (!statement) return Fail(statement.error());
  auto key = Key(ctx);
  if (!key) return Fail(key.error());
  auto sig = (*key)->Sign(kPurposePQSession, *statement);
  if (!sig) return Fail(sig.error());
  return PQSignature{.public_key = (*key)->PublicKey(), .signature = std::move(*sig)};
}

}  // namespace qv::hostkey
