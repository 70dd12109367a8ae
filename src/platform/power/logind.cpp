#include "platform/power/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/format.h"
#include "core/log.h"
#include "platform/clipboard/lock_source.h"

namespace qv::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Result<Bus> OpenSystemBus(std::string_view what) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) return Fail(Errorf("power: %s: system bus: %s", what, std::strerror(-r)));
  return Bus(bus);
}

// Calls a Manager method with string arguments; answers the D-Bus error name
// beside the error, so a caller can tell "no session" from a refusal.
struct CallFailure {
  Error err;
  std::string name;
};

std::optional<CallFailure> CallManager(sd_bus* bus, const char* method, const char* signature,
                                       const char* arg, sd_bus_message** reply) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = arg != nullptr ? sd_bus_call_method(bus, kLogind, kLogindPath, kManager, method,
                                                    &error, reply, signature, arg)
                               : sd_bus_call_method(bus, kLogind, kLogindPath, kManager, method,
                                                    &error, reply, signature);
  if (r >= 0) {
    sd_bus_error_free(&error);
    return std::nullopt;
  }
  CallFailure failure{.err = Errorf("power: %s: %s", method,
                                    error.message != nullptr ? error.message : std::strerror(-r)),
                      .name = error.name != nullptr ? error.name : ""};
  sd_bus_error_free(&error);
  return failure;
}

class LogindPower final : public Power {
 public:
  std::function<void()> AcquireKeepAwake() override {
    auto bus = OpenSystemBus("keep awake");
    if (!bus) {
      log::Printf("[POWER] keep_awake unavailable: %v", bus.error());
      return [] {};
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const std::string why(kKeepAwakeReason);
    int r = sd_bus_call_method(bus->get(), kLogind, kLogindPath, kManager, "Inhibit", &error,
                               &reply, "ssss", "idle", "Zelmiranth", why.c_str(), "block");
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply; keep a copy of our own.
    const int held = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (held < 0) {
      log::Printf("[POWER] keep_awake refused: %s",
                  error.message != nullptr ? error.message : std::strerror(r < 0 ? -r : errno));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    if (held < 0) return [] {};
    auto once = std::make_shared<std::once_flag>();
    return [held, once] { std::call_once(*once, [held] { close(held); }); };
  }
};

class LogindSession final : public Session {
 public:
  explicit LogindSession(std::unique_ptr<LockSource> source) : source_(std::move(source)) {}

  bool Locked() override { return source_->Locked().value_or(true); }

  Result<void> Lock() override {
    auto bus = OpenSystemBus("lock");
    if (!bus) return Fail(bus.error());
    auto failed = CallManager(bus->get(), "LockSession", "s", "auto", nullptr);
    if (!failed) return {};
    // A process outside any login session (started by a service manager, say)
    // has no session of its own to name.
    if (failed->name != "org.freedesktop.login1.NoSuchSession" &&
        failed->name != "org.freedesktop.login1.NoSessionForPID") {
      return Fail(failed->err);
    }
    if (auto all = CallManager(bus->get(), "LockSessions", "", nullptr, nullptr); all) {
      return Fail(all->err);
    }
    return {};
  }

 private:
  const std::unique_ptr<LockSource> source_;
};

}  // namespace

std::unique_ptr<Power> NewLogindPower() { return std::make_unique<LogindPower>(); }

std::unique_ptr<Session> NewLogindSession(std::unique_ptr<LockSource> lock_source) {
  if (lock_source == nullptr) lock_source = NewSystemLockSource();
  return std::make_unique<LogindSession>(std::move(lock_source));
}

}  // namespace qv::platform
