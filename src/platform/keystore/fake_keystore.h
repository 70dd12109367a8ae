// An in-memory KeyStore for tests, with injectable status codes and hooks.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keystore/keystore.h"

namespace qv::platform {

// Behaves as the keychain does (add refuses an existing item, update and
// delete refuse a missing one) unless told otherwise. A test can make an
// operation answer any status, once or until cleared, and can run code
// before or after an operation (outside the fake's lock), to stand in for a
// second process or to hold an operation while it looks at its callers.
// Thread-safe.
class FakeKeyStore final : public KeyStore {
 public:
  enum class Op { kRead = 0, kAdd, kUpdate, kDelete };

  // KeyStore:
  KeyStatus Read(std::string_view service, std::string_view account, std::string& data) override;
  KeyStatus Add(std::string_view service, std::string_view account, std::string_view data) override;
  KeyStatus Update(std::string_view service, std::string_view account,
                   std::string_view data) override;
  KeyStatus Delete(std::string_view service, std::string_view account) override;

  // Every later call of `op` answers `status` and leaves the items alone;
  // kKeyStatusOk restores normal behaviour.
  void SetStatus(Op op, KeyStatus status);
  // Only the next call of `op` answers `status` (after any SetStatus one).
  void FailNext(Op op, KeyStatus status);
  // Runs at the start of every call of `op`; an empty function removes it.
  void SetBefore(Op op, std::function<void()> hook);
  // Runs at the end of every call of `op`, with the status it answers.
  void SetAfter(Op op, std::function<void(KeyStatus)> hook);

  // How many times `op` was called, counting a call from its start (before
  // its hook runs).
  int Calls(Op op) const;

  // Direct access to the items, bypassing statuses, hooks and counts.
  std::optional<std::string> Get(std::string_view service, std::string_view account) const;
  void Put(std::string_view service, std::string_view account, std::string_view data);
  void Erase(std::string_view service, std::string_view account);

 private:
  using Name = std::pair<std::string, std::string>;
  static constexpr std::size_t kOps = 4;

  // The status forced on this call of `op`, if any.
  std::optional<KeyStatus> TakeForcedLocked(Op op);
  void RunBefore(Op op);
  KeyStatus RunAfter(Op op, KeyStatus status);

  mutable std::mutex mu_;
  std::map<Name, std::string> items_;
  std::array<KeyStatus, kOps> sticky_{};
  std::array<std::optional<KeyStatus>, kOps> once_{};
  std::array<int, kOps> calls_{};
  std::array<std::function<void()>, kOps> before_{};
  std::array<std::function<void(KeyStatus)>, kOps> after_{};
};

}  // namespace qv::platform
