// libFuzzer entry point for the key store's item files, read at every start
// for the host key. The input's first byte picks the item's length: below
// 0x80 the rest of the input is the item; from 0x80 the rest is repeated to
// a length around the item cap (the cap less 63 to the cap plus 64), which
// the fuzzer's short inputs would not reach. Whatever the file holds, Read
// hands back exactly its bytes, or kKeyStatusDecode and nothing when it is
// longer than an item may be; an item read back is written again by Update
// and reads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/scoped_temp_dir.h"
#include "platform/keystore/file_keystore.h"

namespace qv::platform::fuzz {

inline constexpr std::string_view kService = "com.quorvane.host.hostkey";
inline constexpr std::string_view kAccount = "v1";

// One folder for the whole run, removed at exit.
inline const std::filesystem::path& StoreDir() {
  static const std::optional<ScopedTempDir> dir = [] {
    auto made = ScopedTempDir::Create(std::filesystem::temp_directory_path());
    if (!made) std::abort();
    return std::optional<ScopedTempDir>(std::move(*made));
  }();
  static const std::filesystem::path store = dir->path() / "keystore";
  return store;
}

inline std::string ItemOf(std::string_view in) {
  if (in.empty()) return {};
  const auto first = static_cast<unsigned char>(in[0]);
  const std::string_view rest = in.substr(1);
  if (first < 0x80) return std::string(rest);
  const std::size_t length = kMaxKeyItemBytes - 63 + (first & 0x7f);
  std::string item;
  item.reserve(length);
  while (item.size() < length) {
    if (rest.empty()) {
      item.resize(length, '\0');
    } else {
      item.append(rest.substr(0, length - item.size()));
    }
  }
  return item;
}

// Writes the item file as anything else on the computer could.
inline void PlantItem(const std::filesystem::path& dir, std::string_view bytes) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / FileKeyStore::ItemFileName(kService, kAccount);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

inline int FuzzItem(const uint8_t* data, size_t size) {
  const std::string item = ItemOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::filesystem::path& dir = StoreDir();
  PlantItem(dir, item);
  FileKeyStore store(dir);
  std::string read = "left over";
  const KeyStatus status = store.Read(kService, kAccount, read);
  if (item.size() > kMaxKeyItemBytes) {
    if (status != kKeyStatusDecode || !read.empty()) std::abort();
    return 0;
  }
  if (status != kKeyStatusOk || read != item) std::abort();
  if (store.Update(kService, kAccount, read) != kKeyStatusOk) std::abort();
  std::string again;
  if (store.Read(kService, kAccount, again) != kKeyStatusOk || again != item) std::abort();
  return 0;
}

}  // namespace qv::platform::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::platform::fuzz::FuzzItem(data, size);
}
#endif
