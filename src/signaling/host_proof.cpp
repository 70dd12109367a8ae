// The host proof and the computer state: after the service opens a signaling
// session with a host challenge, the host signs the challenge with its host
// key and the service answers with the computer's enrollment state.
#include <algorithm>
#include <stop_token>
#include <utility>

#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/origin.h"
#include "signaling/client.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;

// Each Prove call gets its own deadline; the whole proof gets a budget no
// attempt may start after.
constexpr std::chrono::nanoseconds kProveTimeout = 10s;
constexpr std::chrono::nanoseconds kProofBudget = 60s;
constexpr std::chrono::nanoseconds kFirstRetryDelay = 1s;
constexpr std::chrono::nanoseconds kMaxRetryDelay = 16s;

// A Prove that answered only after its deadline: the service would have
// given up on it, so it counts as a failure.
const Error& ErrProofTooLate() {
  static const Error err = Error::New("proof too late");
  return err;
}

// The key store refusing or missing does not change on its own: retrying
// would only repeat the answer.
bool RetryableProofError(const Error& err) {
  return !Is(err, hostkey::ErrStatementRefused()) && !Is(err, hostkey::ErrNoKeyStorage()) &&
         !Is(err, hostkey::ErrKeyStorageNotOurs());
}

std::int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void Client::SetHostProver(std::shared_ptr<hostkey::LocalProver> prover) {
  std::shared_ptr<pqsession::HostSigner> signer;
  if (prover) signer = std::make_shared<pqsession::ProverSigner>(prover);
  SetHostProver(std::move(prover), std::move(signer));
}

void Client::SetHostProver(std::shared_ptr<hostkey::Prover> prover,
                           std::shared_ptr<pqsession::HostSigner> pq_signer) {
  {
    std::lock_guard lock(mu_);
    host_prover_ = std::move(prover);
  }
  pq_primary_.store(std::move(pq_signer));
}

void Client::SetComputerStateHandler(std::function<void(const ComputerStatePayload&)> handler) {
  std::lock_guard lock(mu_);
  computer_state_handler_ = std::move(handler);
}

std::optional<ComputerStatePayload> Client::ComputerState() {
  std::lock_guard lock(mu_);
  return computer_state_;
}

std::vector<std::string> Client::EnrollModes() {
  std::lock_guard lock(mu_);
  return enroll_modes_;
}

std::string Client::RegistrationID() {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string Client::ProvenKFP() {
  std::lock_guard lock(mu_);
  return proven_kfp_;
}

void Client::ResetComputerState(const std::optional<std::vector<std::string>>& enroll_modes) {
  std::lock_guard lock(mu_);
  computer_state_.reset();
  proven_kfp_.clear();
  enroll_modes_ = enroll_modes.value_or(std::vector<std::string>{});
}

void Client::StartHostProof(const std::string& session_id, const std::string& challenge) {
  if (session_id.empty() || challenge.empty()) return;
  std::shared_ptr<hostkey::Prover> prover;
  hostkey::ProofParams params;
  {
    std::lock_guard lock(mu_);
    if (!host_prover_ || closed_) return;
    const std::pair<std::string, std::string> key{session_id, challenge};
    if (std::ranges::find(proofs_running_, key) != proofs_running_.end()) {
      // The service repeated its challenge while the proof of it is still
      // under way: a second task would only send the same proof twice.
      log::Printf(
          "[HOSTKEY] repeated host challenge for session %s: the proof under way answers it",
          session_id);
      return;
    }
    prover = host_prover_;
    params.instance_id = instance_id_;
  }
  auto origin = hostkey::Origin(server_url_);
  if (!origin) {
    log::Printf("[HOSTKEY] no proof: %v", origin.error());
    return;
  }
  params.origin = std::move(*origin);
  params.session_id = session_id;
  params.challenge = challenge;

  std::lock_guard threads(thread_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    proofs_running_.emplace_back(session_id, challenge);
  }
  std::erase_if(proof_tasks_, [](const ProofTask& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  proof_tasks_.push_back(
      ProofTask{finished, std::jthread([this, finished, prover = std::move(prover),
                                        params = std::move(params)]() mutable {
                  const std::string session_id = params.session_id;
                  const std::string challenge = params.challenge;
                  RunHostProof(std::move(prover), std::move(params));
                  EndProofTask(session_id, challenge);
                  finished->store(true);
                })});
}

void Client::EndProofTask(const std::string& session_id, const std::string& challenge) {
  std::lock_guard lock(mu_);
  const std::pair<std::string, std::string> key{session_id, challenge};
  if (auto it = std::ranges::find(proofs_running_, key); it != proofs_running_.end()) {
    proofs_running_.erase(it);
  }
  proof_ended_.notify_all();
}

bool Client::ProofSessionCurrent(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return !closed_ && session_id == session_id_;
}

void Client::RunHostProof(std::shared_ptr<hostkey::Prover> prover, hostkey::ProofParams params) {
  const auto start = clock_.Monotonic();
  std::chrono::nanoseconds delay = kFirstRetryDelay;
  for (int attempt = 1; ProofSessionCurrent(params.session_id); ++attempt) {
    Result<hostkey::Proof> proof = Fail(ErrProofTooLate());
    bool expired;
    {
      const Context ctx = WithTimeout(Context::Background(), clock_, kProveTimeout);
      // Close ends a wait for the key store at once.
      std::stop_callback on_close(stop_.get_token(), [&ctx] { ctx.Cancel(); });
      proof = prover->Prove(ctx, params);
      expired = ctx.Err().has_value() && Is(*ctx.Err(), DeadlineExceeded());
      ctx.Cancel();
    }
    if (Stopping()) return;
    if (proof && !expired) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || params.session_id != session_id_) return;
        proven_kfp_ = proof->kfp;
      }
      // The fingerprint names the key, not the proof: the signature stays
      // out of the log.
      log::Printf("[HOSTKEY] proof sent kfp=%s in %d ms (attempt %d)", proof->kfp,
                  Millis(clock_.Monotonic() - start), attempt);
      HostProofPayload p;
      p.alg = proof->alg;
      p.public_key = proof->PublicKeyBase64();
      p.signature = proof->SignatureBase64();
      p.console_session = proof->console_session;
      SendMessage("host_proof", EncodePayload(p));
      return;
    }
    const Error err = proof ? ErrProofTooLate() : proof.error();
    if (!RetryableProofError(err) || kProofBudget < delay + (clock_.Monotonic() - start)) {
      log::Printf("[HOSTKEY] no proof (attempt %d): %v", attempt, err);
      return;
    }
    log::Printf("[HOSTKEY] proof attempt %d failed, retry in %v: %v", attempt, delay, err);
    if (WaitClosed(delay)) return;
    delay = std::min(2 * delay, kMaxRetryDelay);
  }
}

void Client::HandleComputerState(const ComputerStatePayload& p) {
  std::function<void(const ComputerStatePayload&)> handler;
  {
    std::lock_guard lock(mu_);
    computer_state_ = p;
    handler = computer_state_handler_;
  }
  log::Printf("[HOSTKEY] computer_state enrolled=%t reason=%q removed_by=%q autostart_offer=%t",
              p.enrolled, p.reason, p.removed_by, p.autostart_offer);
  if (handler) handler(ComputerStatePayload(p));
  // The access list would take the state next; it is off in this build, and
  // without a backend there is nothing to pass it to.
}

}  // namespace qv::signaling
