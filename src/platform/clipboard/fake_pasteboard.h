// The in-memory pasteboard and lock source for tests: what a write leaves
// (text and marker types) is readable again, "another application" copies
// with Copy/CopyOther/Clear, and each native result can be forced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clipboard/pasteboard.h"

namespace qv::platform {

class FakePasteboard final : public Pasteboard {
 public:
  // Pasteboard:
  std::int64_t ChangeCount() override;
  int ClearIfUnchanged(std::int64_t expected) override;
  int HasContent() override;
  int HasPrivate() override;
  int HasType(std::string_view type) override;
  int ReadText(std::string& out, bool& truncated, std::size_t limit) override;
  std::int64_t WriteConcealed(std::string_view utf8) override;
  int WriteText(std::string_view utf8, bool& marker_failed) override;
  std::uint64_t AddChangeListener(std::function<void()> listener) override;
  void RemoveChangeListener(std::uint64_t id) override;

  // Another application copies plain text (with extra types if given).
  void Copy(std::string text, std::set<std::string> extra_types = {});
  // Another application copies content without plain text.
  void CopyOther(std::string type = "image/png");
  // The clipboard becomes empty (its owner went away).
  void Clear();

  // Forced results: the change count reads -1; ReadText answers -1; writes
  // answer `code`; the transient marker cannot be added.
  void FailChangeCount(bool fail);
  void FailReads(bool fail);
  void FailWrites(int code);
  void FailMarker(bool fail);

  std::optional<std::string> text() const;
  std::set<std::string> types() const;
  int reads() const;
  int writes() const;

 private:
  void ChangedLocked() { ++count_; }
  void Notify();

  mutable std::mutex mu_;
  std::int64_t count_ = 0;
  std::optional<std::string> text_;
  std::set<std::string> types_;
  bool fail_count_ = false;
  bool fail_reads_ = false;
  int fail_writes_ = 0;
  bool fail_marker_ = false;
  int reads_ = 0;
  int writes_ = 0;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t listener_id_ = 0;
};

class FakeLockSource final : public LockSource {
 public:
  std::optional<bool> Locked() override {
    std::lock_guard lock(mu_);
    return answer_;
  }
  void Set(std::optional<bool> answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }

 private:
  std::mutex mu_;
  std::optional<bool> answer_ = false;
};

}  // namespace qv::platform
