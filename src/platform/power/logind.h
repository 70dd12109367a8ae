// Keep-awake and the screen lock through systemd-logind on the system bus.
//
// A keep-awake is an "idle" inhibitor lock ("block" mode): logind hands back
// a descriptor and the lock lasts while it is open, so the release closes it,
// and a process that dies drops its holds with it. The lock state is the
// LockedHint of this session (the lock source the clipboard gate reads);
// locking asks logind to lock this session ("auto": the caller's session, or
// the user's display session), and all sessions only when logind knows none
// for the caller.
#pragma once

#include <memory>

#include "platform/clipboard/pasteboard.h"
#include "platform/power/power.h"

namespace qv::platform {

std::unique_ptr<Power> NewLogindPower();

// `lock_source` answers Locked; null: the system's (logind's LockedHint).
std::unique_ptr<Session> NewLogindSession(std::unique_ptr<LockSource> lock_source = nullptr);

}  // namespace qv::platform
