#include "platform/clipboard/fake_pasteboard.h"

#include <utility>

namespace qv::platform {

namespace {
constexpr std::string_view kPlainText = "text/plain;charset=utf-8";
}

std::int64_t FakePasteboard::ChangeCount() {
  std::lock_guard lock(mu_);
  return fail_count_ ? -1 : count_;
}

int FakePasteboard::ClearIfUnchanged(std::int64_t expected) {
  std::lock_guard lock(mu_);
  if (count_ != expected) return 0;
  text_.reset();
  types_.clear();
  ChangedLocked();
  return 1;
}

int FakePasteboard::HasContent() {
  std::lock_guard lock(mu_);
  return types_.empty() ? 0 : 1;
}

int FakePasteboard::HasPrivate() { return HasType(kPrivateType); }

int FakePasteboard::HasType(std::string_view type) {
  std::lock_guard lock(mu_);
  return types_.contains(std::string(type)) ? 1 : 0;
}

int FakePasteboard::ReadText(std::string& out, bool& truncated, std::size_t limit) {
  std::lock_guard lock(mu_);
  ++reads_;
  out.clear();
  truncated = false;
  if (fail_reads_) return kReadFailed;
  if (!text_) return kReadNoText;
  truncated = text_->size() > limit;
  out = text_->substr(0, limit);
  return kReadText;
}

std::int64_t FakePasteboard::WriteConcealed(std::string_view utf8) {
  std::lock_guard lock(mu_);
  ++writes_;
  if (fail_writes_ != 0) return fail_writes_;
  if (!ValidUtf8(utf8)) return kWriteInvalidUtf8;
  text_ = std::string(utf8);
  types_ = {std::string(kPlainText), std::string(kConcealedType), std::string(kTransientType),
            std::string(kPrivateType), std::string(kPasswordManagerHint)};
  ChangedLocked();
  return count_;
}

int FakePasteboard::WriteText(std::string_view utf8, bool& marker_failed) {
  std::lock_guard lock(mu_);
  ++writes_;
  marker_failed = false;
  if (fail_writes_ != 0) return fail_writes_;
  if (!ValidUtf8(utf8)) return kWriteInvalidUtf8;
  text_ = std::string(utf8);
  types_ = {std::string(kPlainText)};
  if (fail_marker_) {
    marker_failed = true;
  } else {
    types_.insert(std::string(kTransientType));
  }
  ChangedLocked();
  return kWriteOk;
}

std::uint64_t FakePasteboard::AddChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_[++listener_id_] = std::move(listener);
  return listener_id_;
}

void FakePasteboard::RemoveChangeListener(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void FakePasteboard::Notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn();
}

void FakePasteboard::Copy(std::string text, std::set<std::string> extra_types) {
  {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    types_ = std::move(extra_types);
    types_.insert(std::string(kPlainText));
    ChangedLocked();
  }
  Notify();
}

void FakePasteboard::CopyOther(std::string type) {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    types_ = {std::move(type)};
    ChangedLocked();
  }
  Notify();
}

void FakePasteboard::Clear() {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    types_.clear();
    ChangedLocked();
  }
  Notify();
}

void FakePasteboard::FailChangeCount(bool fail) {
  std::lock_guard lock(mu_);
  fail_count_ = fail;
}
void FakePasteboard::FailReads(bool fail) {
  std::lock_guard lock(mu_);
  fail_reads_ = fail;
}
void FakePasteboard::FailWrites(int code) {
  std::lock_guard lock(mu_);
  fail_writes_ = code;
}
void FakePasteboard::FailMarker(bool fail) {
  std::lock_guard lock(mu_);
  fail_marker_ = fail;
}

std::optional<std::string> FakePasteboard::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
std::set<std::string> FakePasteboard::types() const {
  std::lock_guard lock(mu_);
  return types_;
}
int FakePasteboard::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}
int FakePasteboard::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

}  // namespace qv::platform
