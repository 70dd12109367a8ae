// The login-start row of the account area: offered once the service's
// computer state says linked and offers it; the switch; and the removal of
// this copy's login start when the computer is unlinked.
#include <utility>

#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/account.h"

namespace qv::hostui {

const Error& ErrAutostartNotOffered() {
  static const Error e = Error::New("hostui: autostart is not offered");
  return e;
}

std::string AutostartLabel(const std::string& lang, std::string_view platform) {
  if (platform == "darwin") return i18n::T(lang, "host.account.autostartMac");
  if (platform == "linux") return i18n::T(lang, "host.account.autostartLinux");
  return i18n::T(lang, "host.account.autostart");
}

bool Account::AutostartOfferedLocked(const Facts& f) const {
  if (!options_.login_start.status || !options_.login_start.set) return false;
  if (f.quitting || !f.client || confirm_) return false;
  if (!f.client->state || !f.client->state->enrolled) return false;
  return f.client->state->autostart_offer;
}

AutostartView Account::Autostart() {
  const Facts f = ReadFacts();
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    if (!AutostartOfferedLocked(f)) return {};
    failed = autostart_failed_;
  }
  AutostartView v;
  v.visible = true;
  v.label = AutostartLabel(f.lang, kHostPlatform);
  auto state = options_.login_start.status();
  std::string note_key;
  if (!state) {
    log::Printf("[AUTOSTART] state not read: %v", state.error());
    note_key = "host.account.autostartFailed";
  } else if (!state->other.empty()) {
    v.note = i18n::T(f.lang, "host.account.autostartOther", {{"path", state->other}});
  } else if (state->user_disabled) {
    // Turned off in the desktop's own startup list, not in a Windows one.
    note_key = "host.account.autostartUserOffLinux";
  } else if (state->needs_approval) {
    note_key = "host.account.autostartApproval";
  }
  if (failed) note_key = "host.account.autostartFailed";
  if (!note_key.empty()) v.note = i18n::T(f.lang, note_key);
  v.checked = state && state->on;
  v.enabled = state && (state->on || !f.busy);
  return v;
}

Result<void> Account::SetAutostartOn(bool on) {
  const Facts f = ReadFacts();
  bool offered = false;
  {
    std::lock_guard lock(mu_);
    offered = AutostartOfferedLocked(f);
  }
  // Turning the start off stays possible during a session.
  if (!offered || (on && f.busy)) {
    host_.Changed();
    return Fail(ErrAutostartNotOffered());
  }
  auto changed = options_.login_start.set(on);
  {
    std::lock_guard lock(mu_);
    autostart_failed_ = !changed;
  }
  if (!changed) {
    log::Printf("[AUTOSTART] turning %s failed: %v", on ? "on" : "off", changed.error());
  } else {
    log::Printf("[AUTOSTART] turned %s by the person at the computer", on ? "on" : "off");
  }
  host_.Changed();
  return changed;
}

void Account::RemoveAutostartOnUnlink(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    autostart_failed_ = false;
  }
  const LoginStart& ls = options_.login_start;
  if (!ls.status || !ls.set) return;
  auto state = ls.status();
  if (!state) {
    log::Printf("[AUTOSTART] not removed after the unlink (%s): %v", reason, state.error());
    return;
  }
  if (!state->on) return;
  if (auto off = ls.set(false); !off) {
    log::Printf("[AUTOSTART] not removed after the unlink (%s): %v", reason, off.error());
    return;
  }
  log::Printf("[AUTOSTART] removed: the computer was unlinked (%s)", reason);
}

}  // namespace qv::hostui
