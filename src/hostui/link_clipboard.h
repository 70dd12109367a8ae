// The sign-in link on the clipboard. A link that opens the linking of this
// computer must not linger where clipboard managers keep history or other
// programs read later: it is written concealed (the clipboard's private,
// concealed and transient markers, so managers skip it) and taken off again
// when the linking ends, but only while the clipboard still holds exactly
// that write; something the user copied since stays.
//
// Threads: any; the account calls the hooks with no lock held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "hostui/account.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::hostui {

class LinkClipboard {
 public:
  // Both must outlive the account's last linking.
  LinkClipboard(Account& account, platform::Pasteboard& board) : account_(account), board_(board) {}

  // Installs the account's link-ready and link-ended hooks.
  void Attach();
  // Copies the link the row offers now; false when there is none or the
  // clipboard refused it.
  bool CopyLink();
  // The linking ended: the link leaves the clipboard unless it changed since.
  void LinkEnded();

 private:
  Account& account_;
  platform::Pasteboard& board_;
  std::mutex mu_;
  std::optional<std::int64_t> written_;  // guarded by mu_: the change count of our write
};

}  // namespace qv::hostui
