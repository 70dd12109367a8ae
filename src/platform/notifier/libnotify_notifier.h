// Notifications through libnotify on the session bus. Initialising registers
// the application's name; authorisation is whether a notification server
// answers (the desktop has no per-application grant to ask for). Bodies are
// escaped for the server's markup when it announces markup, so text from the
// network is shown as text; titles are plain text to every server. Each
// notification carries its identifier in the "x-quorvane-id" hint and the
// application id as its "desktop-entry".
#pragma once

#include <memory>

#include "platform/notifier/notifier.h"

namespace qv::platform {

std::unique_ptr<Notifier> NewLibnotifyNotifier();

// The one place that picks this platform's notifier.
std::unique_ptr<SystemNotifier> NewSystemNotifier();

}  // namespace qv::platform
