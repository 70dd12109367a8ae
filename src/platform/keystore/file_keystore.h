// The key store on Linux: one file per item in a private folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/keystore/keystore.h"

namespace qv::platform {

// Items live as 0600 files in `dir`, a 0700 folder made on the first write.
// A file's name is made from the hex of the service and of the account, so no
// outside text ever becomes a path. Writes are atomic: an add links a fully
// written and synced temporary into place (and so fails when the item exists,
// even against a concurrent adder), an update renames one over the item, and
// the folder is synced after each. Symlinks are never followed, neither for
// the folder nor for an item. Safe to call from any thread and from several
// processes at once.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path dir);

  // KeyStore:
  KeyStatus Read(std::string_view service, std::string_view account, std::string& data) override;
  KeyStatus Add(std::string_view service, std::string_view account, std::string_view data) override;
  KeyStatus Update(std::string_view service, std::string_view account,
                   std::string_view data) override;
  KeyStatus Delete(std::string_view service, std::string_view account) override;

  const std::filesystem::path& dir() const { return dir_; }

  // The file name of an item: "item-" + hex(service) + "-" + hex(account);
  // empty when that would be too long for a file name with room for the
  // temporaries written beside it.
  static std::string ItemFileName(std::string_view service, std::string_view account);

 private:
  const std::filesystem::path dir_;
};

// The folder of the user's items: "keystore" in the program's folder of the
// user configuration folder (not created here).
Result<std::filesystem::path> UserKeyStoreDir();

// The store of the user's items, in UserKeyStoreDir().
Result<std::shared_ptr<KeyStore>> UserKeyStore();

}  // namespace qv::platform
