// libFuzzer entry point for the host-key record, read from the key store at
// every start. The input is the stored item. The reader refuses it with one
// of its two errors or yields a key; the start-up load over a store holding
// it then keeps that key exactly when it was made for this device, and
// otherwise replaces the record with a new one of this device that reads
// back as the key handed out. Time and randomness are fixed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "identity/hostkey/load.h"
#include "identity/hostkey/store.h"
#include "platform/keystore/fake_keystore.h"

namespace qv::hostkey::fuzz {

inline constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";

inline std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772357400));
}

inline Result<std::size_t> FixedRandom(std::span<std::uint8_t> out) {
  std::memset(out.data(), 0x5c, out.size());
  return out.size();
}

inline int FuzzRecord(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto key = ParseRecord(in);
  if (!key && !key.error().Text().starts_with("hostkey: record: ") &&
      key.error().Text() != "hostkey: unsupported record") {
    std::abort();
  }

  const std::string service = HostKeyService();
  auto backend = std::make_shared<platform::FakeKeyStore>();
  backend->Put(service, kKeychainAccount, in);
  KeychainItemStore store(backend, service);
  const auto loaded = Load(&store, kDevice, FixedNow, FixedRandom);
  if (!loaded || !loaded->key) std::abort();
  const auto stored = backend->Get(service, kKeychainAccount);
  if (!stored) std::abort();

  LoadResult want = LoadResult::kReplacedUnreadable;
  if (key) {
    if ((*key)->DeviceID() == kDevice) {
      want = LoadResult::kLoaded;
    } else {
      want = (*key)->DeviceID().empty() ? LoadResult::kReplacedUnbound : LoadResult::kReplacedClone;
    }
  }
  if (loaded->result != want) std::abort();
  if (want == LoadResult::kLoaded) {
    // Kept as stored, byte for byte.
    if (*stored != in || loaded->key->Fingerprint() != (*key)->Fingerprint()) std::abort();
    return 0;
  }
  const auto again = ParseRecord(*stored);
  if (!again || (*again)->DeviceID() != kDevice ||
      (*again)->Fingerprint() != loaded->key->Fingerprint()) {
    std::abort();
  }
  return 0;
}

}  // namespace qv::hostkey::fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::hostkey::fuzz::FuzzRecord(data, size);
}
#endif
