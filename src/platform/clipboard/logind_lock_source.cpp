#include <systemd/sd-bus.h>

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "platform/clipboard/lock_source.h"

namespace qv::platform {

namespace {

// Asks logind each time (a short round trip on the system bus); the bus
// connection is opened once and kept.
class LogindLockSource final : public LockSource {
 public:
  ~LogindLockSource() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  std::optional<bool> Locked() override {
    std::lock_guard lock(mu_);
    if (absent_) return false;
    if (bus_ == nullptr && sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return NoSource();
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int locked = 0;
    const int r = sd_bus_get_property_trivial(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
        "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    const bool no_session = r < 0 && !answered_;
    sd_bus_error_free(&error);
    if (no_session) return NoSource();
    if (r < 0) return std::nullopt;  // logind answered before: a failure now is unknown
    answered_ = true;
    return locked != 0;
  }

 private:
  std::optional<bool> NoSource() {
    absent_ = true;
    log::Print("[CLIPBOARD] lock_source reason=none locked=false");
    return false;
  }

  std::mutex mu_;
  sd_bus* bus_ = nullptr;  // guarded by mu_
  bool absent_ = false;    // guarded by mu_
  bool answered_ = false;  // guarded by mu_
};

}  // namespace

std::unique_ptr<LockSource> NewSystemLockSource() { return std::make_unique<LogindLockSource>(); }

}  // namespace qv::platform
