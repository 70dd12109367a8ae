// The host signer the signaling client hands every post-quantum handshake:
// the connection's host-key signer when it has one, otherwise a stand-in key
// made once per process, with every call's context labelled with the
// client's signing budget.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "identity/pqsession/signer.h"

namespace qv::signaling {

// The budget labels of the handshake signing calls: media peers (and the
// relayed link), and a key-grant peer before its owner is verified.
inline constexpr std::string_view kPQBudgetSession = "session";
inline constexpr std::string_view kPQBudgetPreapproval = "preapproval";

// Makes one ephemeral host signer on the first Get and answers it ever after;
// when making it failed, that error answers every Get. Thread-safe.
class EphemeralSignerSource {
 public:
  using SignerResult = Result<std::shared_ptr<pqsession::HostSigner>>;
  using Factory = std::function<SignerResult()>;

  explicit EphemeralSignerSource(Factory factory) : factory_(std::move(factory)) {}
  SignerResult Get();

 private:
  const Factory factory_;
  std::once_flag once_;
  std::optional<SignerResult> made_;  // written once, inside once_
};

// The process's one source, over pqsession::NewEphemeralSigner.
EphemeralSignerSource& ProcessEphemeralSigner();

// The signaling client's signer for one connection. A failing PQSessionKey is
// logged "[PQ] host key unavailable for the handshake: %v"; SignPQSession
// answers exactly what the chosen signer answers. Thread-safe.
class FallbackSigner final : public pqsession::HostSigner {
 public:
  // `local`, the connection's host-key signer, may be null; `budget` labels
  // every call's context. `ephemeral` must outlive the signer.
  explicit FallbackSigner(std::shared_ptr<pqsession::HostSigner> local,
                          std::string budget = std::string(kPQBudgetSession),
                          EphemeralSignerSource& ephemeral = ProcessEphemeralSigner())
      : local_(std::move(local)), budget_(std::move(budget)), ephemeral_(ephemeral) {}

  // pqsession::HostSigner:
  Result<std::string> PQSessionKey(const Context& ctx) override;
  Result<pqsession::HostSignature> SignPQSession(const Context& ctx,
                                                 std::string_view transcript_hash) override;

 private:
  EphemeralSignerSource::SignerResult Pick();

  const std::shared_ptr<pqsession::HostSigner> local_;
  const std::string budget_;
  EphemeralSignerSource& ephemeral_;
};

}  // namespace qv::signaling
