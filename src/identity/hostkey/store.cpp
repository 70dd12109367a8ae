#include "identity/hostkey/store.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/format.h"
#include "identity/hostkey/errors.h"
#include "platform/keystore/file_keystore.h"

namespace qv::hostkey {

std::string HostKeyService() { return std::string(kKeychainServicePrefix) + ".host.hostkey"; }

std::string LegacyOptInService() { return std::string(kKeychainServicePrefix) + ".host.ownerskip"; }

Error KeychainError(std::string_view op, platform::KeyStatus status) {
  if (status == platform::kKeyStatusInteractionNotAllowed) {
    return Errorf("%w: keychain %s needs user interaction (OSStatus %d)", ErrNoKeyStorage(), op,
                  status);
  }
  return Errorf("hostkey: keychain %s: OSStatus %d", op, status);
}

KeychainItemStore::KeychainItemStore(std::shared_ptr<platform::KeyStore> backend,
                                     std::string service, std::string account)
    : backend_(std::move(backend)), service_(std::move(service)), account_(std::move(account)) {}

Result<std::string> KeychainItemStore::Load() {
  std::string data;
  const platform::KeyStatus status = backend_->Read(service_, account_, data);
  if (status == platform::kKeyStatusItemNotFound) return Fail(ErrNoKey());
  if (status != platform::kKeyStatusOk) {
    OPENSSL_cleanse(data.data(), data.size());
    return Fail(KeychainError("read", status));
  }
  return data;
}

Result<void> KeychainItemStore::Create(std::string_view record) {
  const platform::KeyStatus status = backend_->Add(service_, account_, record);
  if (status == platform::kKeyStatusDuplicateItem) return Fail(ErrKeyExists());
  if (status != platform::kKeyStatusOk) return Fail(KeychainError("add", status));
  return {};
}

Result<void> KeychainItemStore::Replace(std::string_view record) {
  platform::KeyStatus status = backend_->Update(service_, account_, record);
  if (status == platform::kKeyStatusItemNotFound) {
    status = backend_->Add(service_, account_, record);
  }
  // A failed fallback add is reported under "update" too: the caller asked
  // for one replacement.
  if (status != platform::kKeyStatusOk) return Fail(KeychainError("update", status));
  return {};
}

Result<void> KeychainItemStore::Delete() {
  const platform::KeyStatus status = backend_->Delete(service_, account_);
  if (status == platform::kKeyStatusItemNotFound) return Fail(ErrNoKey());
  if (status != platform::kKeyStatusOk) return Fail(KeychainError("delete", status));
  return {};
}

bool SignedIdentity() { return true; }

Result<std::shared_ptr<KeychainItemStore>> KeychainStore(
    std::string service, bool signed_identity, std::shared_ptr<platform::KeyStore> backend) {
  if (!signed_identity || backend == nullptr) return Fail(ErrNoKeyStorage());
  return std::make_shared<KeychainItemStore>(std::move(backend), std::move(service));
}

Result<std::shared_ptr<KeychainItemStore>> KeychainStore(std::string service) {
  if (!SignedIdentity()) return Fail(ErrNoKeyStorage());
  auto backend = platform::UserKeyStore();
  if (!backend) return Fail(Errorf("%w: %v", ErrNoKeyStorage(), backend.error()));
  return KeychainStore(std::move(service), true, std::move(*backend));
}

Result<void> DeleteLegacyUserOptIn(bool signed_identity,
                                   std::shared_ptr<platform::KeyStore> backend) {
  if (!signed_identity) return {};
  auto store = KeychainStore(LegacyOptInService(), signed_identity, std::move(backend));
  if (!store) return Fail(store.error());
  std::vector<std::shared_ptr<Store>> stores = {*store};
  std::vector<Error> errs;
  for (const auto& s : stores) {
    auto* deleter = dynamic_cast<Deleter*>(s.get());
    if (deleter == nullptr) continue;
    if (auto ok = deleter->Delete(); !ok && !Is(ok.error(), ErrNoKey())) {
      errs.push_back(ok.error());
    }
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

Result<void> DeleteLegacyUserOptIn() {
  if (!SignedIdentity()) return {};
  auto backend = platform::UserKeyStore();
  if (!backend) return Fail(Errorf("%w: %v", ErrNoKeyStorage(), backend.error()));
  return DeleteLegacyUserOptIn(true, std::move(*backend));
}

}  // namespace qv::hostkey
