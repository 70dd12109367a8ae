#include "signaling/pq_signer.h"

#include <string>
#include <utility>

#include "core/log.h"
#include "identity/hostkey/pq_budget.h"

namespace qv::signaling {

EphemeralSignerSource::SignerResult EphemeralSignerSource::Get() {
  std::call_once(once_, [this] {
    if (factory_) {
      made_ = factory_();
    } else {
      made_ = Fail(Error::New("signaling: no ephemeral signer factory"));
    }
  });
  return *made_;
}

EphemeralSignerSource& ProcessEphemeralSigner() {
  // Never destroyed: handshakes may still sign while the process exits.
  static EphemeralSignerSource* const source =
      new EphemeralSignerSource([]() -> EphemeralSignerSource::SignerResult {
        auto signer = pqsession::NewEphemeralSigner();
        if (!signer) return Fail(signer.error());
        return std::shared_ptr<pqsession::HostSigner>(std::move(*signer));
      });
  return *source;
}

EphemeralSignerSource::SignerResult FallbackSigner::Pick() {
  if (local_) return local_;
  return ephemeral_.Get();
}

Result<std::string> FallbackSigner::PQSessionKey(const Context& ctx) {
  auto signer = Pick();
  Result<std::string> key =
      signer ? (*signer)->PQSessionKey(hostkey::WithPQBudget(ctx, budget_)) : Fail(signer.error());
  if (!key) log::Printf("[PQ] host key unavailable for the handshake: %v", key.error());
  return key;
}

Result<pqsession::HostSignature> FallbackSigner::SignPQSession(const Context& ctx,
                                                               std::string_view transcript_hash) {
  auto signer = Pick();
  if (!signer) return Fail(signer.error());
  return (*signer)->SignPQSession(hostkey::WithPQBudget(ctx, budget_), transcript_hash);
}

}  // namespace qv::signaling
