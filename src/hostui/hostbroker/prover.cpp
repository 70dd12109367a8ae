#include "hostui/hostbroker/prover.h"

#include <utility>

#include "core/log.h"
#include "foundation/deviceid/deviceid.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/store.h"

namespace qv::hostbroker {

std::shared_ptr<hostkey::LocalProver> HostProver(bool runs_installed, bool installed,
                                                 const ProverEnv& env) {
  (void)runs_installed;
  (void)installed;
  const bool signed_identity =
      env.signed_identity ? env.signed_identity() : hostkey::SignedIdentity();
  if (!signed_identity) return nullptr;
  auto store = env.key_store
                   ? hostkey::KeychainStore(hostkey::HostKeyService(), true, env.key_store)
                   : hostkey::KeychainStore(hostkey::HostKeyService());
  if (!store) {
    // Without a store there is nothing to prove with; the connect goes on
    // without host proofs, as an unsigned build would.
    log::Printf("[HOSTKEY] no host prover: %v", store.error());
    return nullptr;
  }
  auto device_id = env.device_id ? env.device_id : [] { return deviceid::Get(); };
  return hostkey::NewLocalProver(
      std::move(*store), std::move(device_id), [](std::string_view line) { log::Print(line); },
      env.clock);
}

Result<std::shared_ptr<PortableHostKey>> PortableKey() { return Fail(hostkey::ErrNoKeyStorage()); }

}  // namespace qv::hostbroker
