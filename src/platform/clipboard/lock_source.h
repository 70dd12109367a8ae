// The desktop lock source: logind's LockedHint of this login session, read
// over the system bus. Where no lock source exists (no logind session, as
// under Xvfb), the desktop counts as unlocked; that is logged once.
#pragma once

#include <memory>

#include "platform/clipboard/pasteboard.h"

namespace qv::platform {

std::unique_ptr<LockSource> NewSystemLockSource();

}  // namespace qv::platform
