// The host-key prover the controller hands to each new signaling client,
// and the portable host key of a key move. Stateless; any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/prover.h"
#include "platform/keystore/keystore.h"

namespace qv::hostbroker {

// What the prover is built from; the defaults are the product's.
struct ProverEnv {
  // Whether the running build has a signed code identity; Linux has no code
  // signing, so the product's answer is always yes.
  std::function<bool()> signed_identity;
  // The key store holding the host-key item; null: the user's key store.
  std::shared_ptr<platform::KeyStore> key_store;
  // This computer's device identifier; empty: the device-id service.
  std::function<std::string()> device_id;
  const Clock* clock = nullptr;  // dates new keys; RealClock() when null
};

// A prover over the host-key item (the build's host-key service, account
// "v1"), made anew for every connect, or null when the build has no signed
// identity or no key store exists (logged). The two installed-mode flags do
// not change the choice on this platform.
std::shared_ptr<hostkey::LocalProver> HostProver(bool runs_installed, bool installed,
                                                 const ProverEnv& env = {});

// The portable host key for a key move.
struct PortableHostKey {
  std::shared_ptr<const hostkey::Key> key;
  std::function<Result<void>()> retire;
};

// Never available here: "hostkey: no key storage on this platform".
Result<std::shared_ptr<PortableHostKey>> PortableKey();

}  // namespace qv::hostbroker
