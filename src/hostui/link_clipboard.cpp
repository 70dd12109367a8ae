#include "hostui/link_clipboard.h"

#include "core/log.h"

namespace qv::hostui {

void LinkClipboard::Attach() {
  account_.SetEnrollLinkReadyHook([this] { CopyLink(); });
  account_.SetEnrollLinkEndHook([this] { LinkEnded(); });
}

bool LinkClipboard::CopyLink() {
  const auto link = account_.EnrollLink();
  if (!link) return false;
  std::lock_guard lock(mu_);
  const std::int64_t count = board_.WriteConcealed(*link);
  if (count < 0) {
    log::Printf("[ENROLL] the sign-in link was not copied (clipboard code %d)", count);
    return false;
  }
  written_ = count;
  if (!account_.MarkEnrollLinkCopied(*link)) {
    // The linking ended between the two calls: nothing may stay behind.
    board_.ClearIfUnchanged(count);
    written_.reset();
    return false;
  }
  return true;
}

void LinkClipboard::LinkEnded() {
  std::lock_guard lock(mu_);
  if (!written_) return;
  board_.ClearIfUnchanged(*written_);
  written_.reset();
}

}  // namespace qv::hostui
