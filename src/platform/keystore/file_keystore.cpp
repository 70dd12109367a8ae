#include "platform/keystore/file_keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/codec.h"
#include "core/files.h"
#include "core/folders.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// NAME_MAX less the ".<name>.tmp-<16 hex>" that the atomic writers put beside
// an item, with room to spare.
constexpr std::size_t kMaxFileName = 200;

// The errno carried by a core file error, or 0.
int ErrnoOf(const Error& err) {
  if (const SysError* sys = As<SysError>(err)) return sys->code;
  return 0;
}

// Opens the store's folder itself, refusing a symlink in its place.
UniqueFd OpenDir(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

FileKeyStore::FileKeyStore(fs::path dir) : dir_(std::move(dir)) {}

std::string FileKeyStore::ItemFileName(std::string_view service, std::string_view account) {
  std::string name = "item-" + HexEncode(service) + "-" + HexEncode(account);
  if (name.size() > kMaxFileName) return {};
  return name;
}

KeyStatus FileKeyStore::Read(std::string_view service, std::string_view account,
                             std::string& data) {
  data.clear();
  const std::string name = ItemFileName(service, account);
  if (name.empty()) return kKeyStatusParam;
  UniqueFd dir = OpenDir(dir_);
  if (!dir) return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  // O_NONBLOCK: a FIFO planted in the folder must not hang the open.
  UniqueFd fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kKeyStatusIOError;
  auto bytes = ReadAll(fd.get(), kMaxKeyItemBytes);
  if (!bytes) return Is(bytes.error(), qv::ErrTooLarge()) ? kKeyStatusDecode : kKeyStatusIOError;
  data = std::move(*bytes);
  return kKeyStatusOk;
}

KeyStatus FileKeyStore::Add(std::string_view service, std::string_view account,
                            std::string_view data) {
  const std::string name = ItemFileName(service, account);
  if (name.empty() || data.size() > kMaxKeyItemBytes) return kKeyStatusParam;
  if (!EnsurePrivateDir(dir_)) return kKeyStatusIOError;
  auto created = CreateNew(dir_ / name, data, 0600);
  if (created) return kKeyStatusOk;
  return ErrnoOf(created.error()) == EEXIST ? kKeyStatusDuplicateItem : kKeyStatusIOError;
}

KeyStatus FileKeyStore::Update(std::string_view service, std::string_view account,
                               std::string_view data) {
  const std::string name = ItemFileName(service, account);
  if (name.empty() || data.size() > kMaxKeyItemBytes) return kKeyStatusParam;
  UniqueFd dir = OpenDir(dir_);
  if (!dir) return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  }
  if (!EnsurePrivateDir(dir_)) return kKeyStatusIOError;
  return AtomicReplace(dir_ / name, data, 0600) ? kKeyStatusOk : kKeyStatusIOError;
}

KeyStatus FileKeyStore::Delete(std::string_view service, std::string_view account) {
  const std::string name = ItemFileName(service, account);
  if (name.empty()) return kKeyStatusParam;
  UniqueFd dir = OpenDir(dir_);
  if (!dir) return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    return errno == ENOENT ? kKeyStatusItemNotFound : kKeyStatusIOError;
  }
  // The removal must outlive a crash, or a deleted key could come back.
  while (::fsync(dir.get()) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;  // a filesystem that cannot sync folders
    return kKeyStatusIOError;
  }
  return kKeyStatusOk;
}

Result<fs::path> UserKeyStoreDir() {
  auto config = UserConfigDir();
  if (!config) return Fail(config.error());
  return *config / std::string(kAppFolderName) / "keystore";
}

Result<std::shared_ptr<KeyStore>> UserKeyStore() {
  auto dir = UserKeyStoreDir();
  if (!dir) return Fail(dir.error());
  return std::shared_ptr<KeyStore>(std::make_shared<FileKeyStore>(std::move(*dir)));
}

}  // namespace qv::platform
