// The key store in place of the keychain: small secret items, each named by a
// service and an account, read and written whole. Callers see the keychain's
// own status codes so that one mapping of outcomes to errors serves every
// platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::platform {

// A keychain-style status: 0 on success, a negative code otherwise.
using KeyStatus = int;

inline constexpr KeyStatus kKeyStatusOk = 0;
// The operation failed for a reason of the storage itself (a file could not
// be opened, written or synced).
inline constexpr KeyStatus kKeyStatusIOError = -36;
// The service or account cannot name an item here (too long, empty).
inline constexpr KeyStatus kKeyStatusParam = -50;
// Memory or another resource for the operation could not be had.
inline constexpr KeyStatus kKeyStatusAllocate = -108;
// An item with that service and account already exists (add).
inline constexpr KeyStatus kKeyStatusDuplicateItem = -25299;
// No item with that service and account (read, update, delete).
inline constexpr KeyStatus kKeyStatusItemNotFound = -25300;
// The store would need the user to unlock or confirm something, and was told
// not to ask.
inline constexpr KeyStatus kKeyStatusInteractionNotAllowed = -25308;
// The stored item could not be handed back as data (on this store: it is
// larger than kMaxKeyItemBytes).
inline constexpr KeyStatus kKeyStatusDecode = -26275;

// No item is larger than this; a longer stored item reads as
// kKeyStatusDecode, a longer write is refused with kKeyStatusParam.
inline constexpr std::size_t kMaxKeyItemBytes = 64 * 1024;

// Generic-password items. Every operation is a single step that either
// happens whole or not at all. Implementations are safe to call from any
// thread; the operations are not ordered against each other beyond what the
// storage itself guarantees (an add racing another add for the same item:
// exactly one succeeds).
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // On success `data` holds the item's bytes; on failure it is left empty.
  // kKeyStatusItemNotFound when there is no such item.
  virtual KeyStatus Read(std::string_view service, std::string_view account, std::string& data) = 0;
  // Creates the item; kKeyStatusDuplicateItem when it exists already.
  virtual KeyStatus Add(std::string_view service, std::string_view account,
                        std::string_view data) = 0;
  // Overwrites an existing item; kKeyStatusItemNotFound when there is none.
  virtual KeyStatus Update(std::string_view service, std::string_view account,
                           std::string_view data) = 0;
  // kKeyStatusItemNotFound when there is no such item.
  virtual KeyStatus Delete(std::string_view service, std::string_view account) = 0;
};

}  // namespace qv::platform
