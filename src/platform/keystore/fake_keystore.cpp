#include "platform/keystore/fake_keystore.h"

#include <cstddef>

namespace qv::platform {
namespace {

std::size_t Index(FakeKeyStore::Op op) { return static_cast<std::size_t>(op); }

}  // namespace

std::optional<KeyStatus> FakeKeyStore::TakeForcedLocked(Op op) {
  const std::size_t i = Index(op);
  if (sticky_[i] != kKeyStatusOk) return sticky_[i];
  if (once_[i]) {
    const KeyStatus status = *once_[i];
    once_[i].reset();
    return status;
  }
  return std::nullopt;
}

void FakeKeyStore::RunBefore(Op op) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    ++calls_[Index(op)];  // counted on entry, so a call held in its hook shows
    hook = before_[Index(op)];
  }
  if (hook) hook();
}

KeyStatus FakeKeyStore::RunAfter(Op op, KeyStatus status) {
  std::function<void(KeyStatus)> hook;
  {
    std::lock_guard lock(mu_);
    hook = after_[Index(op)];
  }
  if (hook) hook(status);
  return status;
}

KeyStatus FakeKeyStore::Read(std::string_view service, std::string_view account,
                             std::string& data) {
  data.clear();
  RunBefore(Op::kRead);
  KeyStatus status = kKeyStatusOk;
  {
    std::lock_guard lock(mu_);
    if (auto forced = TakeForcedLocked(Op::kRead)) {
      status = *forced;
    } else if (auto it = items_.find(Name(service, account)); it == items_.end()) {
      status = kKeyStatusItemNotFound;
    } else {
      data = it->second;
    }
  }
  return RunAfter(Op::kRead, status);
}

KeyStatus FakeKeyStore::Add(std::string_view service, std::string_view account,
                            std::string_view data) {
  RunBefore(Op::kAdd);
  KeyStatus status = kKeyStatusOk;
  {
    std::lock_guard lock(mu_);
    if (auto forced = TakeForcedLocked(Op::kAdd)) {
      status = *forced;
    } else if (!items_.emplace(Name(service, account), std::string(data)).second) {
      status = kKeyStatusDuplicateItem;
    }
  }
  return RunAfter(Op::kAdd, status);
}

KeyStatus FakeKeyStore::Update(std::string_view service, std::string_view account,
                               std::string_view data) {
  RunBefore(Op::kUpdate);
  KeyStatus status = kKeyStatusOk;
  {
    std::lock_guard lock(mu_);
    if (auto forced = TakeForcedLocked(Op::kUpdate)) {
      status = *forced;
    } else if (auto it = items_.find(Name(service, account)); it == items_.end()) {
      status = kKeyStatusItemNotFound;
    } else {
      it->second = std::string(data);
    }
  }
  return RunAfter(Op::kUpdate, status);
}

KeyStatus FakeKeyStore::Delete(std::string_view service, std::string_view account) {
  RunBefore(Op::kDelete);
  KeyStatus status = kKeyStatusOk;
  {
    std::lock_guard lock(mu_);
    if (auto forced = TakeForcedLocked(Op::kDelete)) {
      status = *forced;
    } else if (items_.erase(Name(service, account)) == 0) {
      status = kKeyStatusItemNotFound;
    }
  }
  return RunAfter(Op::kDelete, status);
}

void FakeKeyStore::SetStatus(Op op, KeyStatus status) {
  std::lock_guard lock(mu_);
  sticky_[Index(op)] = status;
}

void FakeKeyStore::FailNext(Op op, KeyStatus status) {
  std::lock_guard lock(mu_);
  once_[Index(op)] = status;
}

void FakeKeyStore::SetBefore(Op op, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_[Index(op)] = std::move(hook);
}

void FakeKeyStore::SetAfter(Op op, std::function<void(KeyStatus)> hook) {
  std::lock_guard lock(mu_);
  after_[Index(op)] = std::move(hook);
}

int FakeKeyStore::Calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[Index(op)];
}

std::optional<std::string> FakeKeyStore::Get(std::string_view service,
                                             std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(Name(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeKeyStore::Put(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mu_);
  items_[Name(service, account)] = std::string(data);
}

void FakeKeyStore::Erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  items_.erase(Name(service, account));
}

}  // namespace qv::platform
