// Where the host-key record lives, and the keychain-style store behind it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/keystore/keystore.h"

namespace qv::hostkey {

// Holds the bytes of one host-key record. Implementations are safe to call
// from any thread.
class Store {
 public:
  virtual ~Store() = default;
  // The stored record; ErrNoKey when there is none.
  virtual Result<std::string> Load() = 0;
  // Stores the record only when none exists; ErrKeyExists otherwise.
  virtual Result<void> Create(std::string_view record) = 0;
  // Overwrites the record, creating it when missing.
  virtual Result<void> Replace(std::string_view record) = 0;
};

// The optional second face of a store.
class Deleter {
 public:
  virtual ~Deleter() = default;
  // Removes the record; ErrNoKey when there is none.
  virtual Result<void> Delete() = 0;
};

// The account every item of ours uses.
inline constexpr std::string_view kKeychainAccount = "v1";

// The reverse-domain form of the service's domain that both item services
// begin with (a setting).
inline constexpr std::string_view kKeychainServicePrefix = "com.quorvane";
// The host-key item's service.
std::string HostKeyService();
// The service of the legacy opt-in item that start-up removes.
std::string LegacyOptInService();

// A Store over one generic-password item (service, account "v1") of a
// platform key store, mapping its status codes to this package's errors.
class KeychainItemStore final : public Store, public Deleter {
 public:
  KeychainItemStore(std::shared_ptr<platform::KeyStore> backend, std::string service,
                    std::string account = std::string(kKeychainAccount));

  // Store:
  Result<std::string> Load() override;
  Result<void> Create(std::string_view record) override;
  Result<void> Replace(std::string_view record) override;
  // Deleter:
  Result<void> Delete() override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  const std::shared_ptr<platform::KeyStore> backend_;
  const std::string service_;
  const std::string account_;
};

// A store's failure for operation `op` ("read", "add", "update", "delete")
// with a status other than the ones each operation maps itself:
// -25308 (user interaction not allowed) gives "hostkey: no key storage on this
// platform: keychain <op> needs user interaction (OSStatus -25308)", which
// Is() ErrNoKeyStorage; any other status "hostkey: keychain <op>: OSStatus <n>".
Error KeychainError(std::string_view op, platform::KeyStatus status);

// Whether the running build has a signed code identity. Linux has no code
// signing, so a build counts as signed and the host key is available.
bool SignedIdentity();

// The store of `service` in the user's key store; with `signed_identity`
// false (or when the user's key store has no place) no store and
// ErrNoKeyStorage.
Result<std::shared_ptr<KeychainItemStore>> KeychainStore(std::string service);
Result<std::shared_ptr<KeychainItemStore>> KeychainStore(
    std::string service, bool signed_identity, std::shared_ptr<platform::KeyStore> backend);

// Removes the legacy opt-in item of an earlier version. Does nothing when
// the build has no signed identity; a missing item is no error; other
// failures are joined into one error.
Result<void> DeleteLegacyUserOptIn();
Result<void> DeleteLegacyUserOptIn(bool signed_identity,
                                   std::shared_ptr<platform::KeyStore> backend);

}  // namespace qv::hostkey
