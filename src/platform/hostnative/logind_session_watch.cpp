#include <systemd/sd-bus.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/hostnative/session_watch.h"

namespace qv::platform {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// logind's alias for the caller's session (or the user's display session).
constexpr const char* kAutoSession = "/org/freedesktop/login1/session/auto";

bool ReadBool(sd_bus* bus, const char* property, bool& out) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int value = 0;
  const int r = sd_bus_get_property_trivial(bus, kLogind, kAutoSession, kSessionInterface, property,
                                            &error, 'b', &value);
  sd_bus_error_free(&error);
  if (r < 0) return false;
  out = value != 0;
  return true;
}

class LogindSessionWatch final : public SessionWatch {
 public:
  explicit LogindSessionWatch(std::unique_ptr<DisplayList> displays)
      : displays_(std::move(displays)) {}

  ~LogindSessionWatch() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  // SessionWatch:
  bool OnConsole() override { return State().on_console; }

  ConsoleState State() override {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return {};
    ConsoleState state;
    bool locked = true, active = false, remote = false;
    if (ReadBool(bus, "LockedHint", locked) && ReadBool(bus, "Active", active)) {
      ReadBool(bus, "Remote", remote);
      state = {.read = true, .locked = locked, .on_console = active && !remote};
    }
    sd_bus_flush_close_unref(bus);
    return state;
  }

  int DisplayCount() override {
    if (displays_ == nullptr) return 0;
    std::vector<NativeMonitor> monitors;
    char error[256] = {};
    if (displays_->Enumerate(monitors, error) != 0) return 0;
    return static_cast<int>(monitors.size());
  }

  Result<void> Watch(std::function<void(SessionEvent)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    if (bus_ != nullptr) return {};
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return Fail(Errorf("hostnative: session watch: system bus: %s", std::strerror(-r)));
    // Signals come from the session's own path, not from its alias.
    std::string session;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kLogind, "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSession", &error, &reply, "s",
                           "auto") >= 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) >= 0) session = path;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    struct Match {
      const char* path;
      const char* interface;
      const char* member;
      sd_bus_message_handler_t callback;
    };
    std::vector<Match> matches = {{"/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", &LogindSessionWatch::OnSleep}};
    if (!session.empty()) {
      matches.push_back({session.c_str(), kSessionInterface, "Lock", &LogindSessionWatch::OnLock});
      matches.push_back(
          {session.c_str(), kSessionInterface, "Unlock", &LogindSessionWatch::OnUnlock});
      matches.push_back({session.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                         &LogindSessionWatch::OnProperties});
    } else {
      log::Print("[SESSION] watch: no login session; sleep and wake only");
    }
    for (const Match& m : matches) {
      r = sd_bus_match_signal(bus, nullptr, kLogind, m.path, m.interface, m.member, m.callback,
                              this);
      if (r < 0) {
        sd_bus_flush_close_unref(bus);
        return Fail(Errorf("hostnative: session watch: match %s: %s", m.member, std::strerror(-r)));
      }
    }
    bus_ = bus;
    loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    return {};
  }

 private:
  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r > 0) continue;
      if (r < 0) {
        log::Printf("[SESSION] watch ended: %s", std::strerror(-r));
        return;
      }
      sd_bus_wait(bus_, 100'000);  // µs: the stop request is seen within a tenth of a second
    }
  }

  void Deliver(SessionEvent event) {
    std::function<void(SessionEvent)> handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (handler) handler(event);
  }

  static int OnLock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindSessionWatch*>(self)->Deliver(SessionEvent::kScreenLocked);
    return 0;
  }
  static int OnUnlock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindSessionWatch*>(self)->Deliver(SessionEvent::kScreenUnlocked);
    return 0;
  }
  static int OnSleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    static_cast<LogindSessionWatch*>(self)->Deliver(start != 0 ? SessionEvent::kWillSleep
                                                               : SessionEvent::kDidWake);
    return 0;
  }
  // The session's Active property: the user switched away from it or back.
  static int OnProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 ||
        std::strcmp(interface, kSessionInterface) != 0) {
      return 0;
    }
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (std::strcmp(name, "Active") == 0) {
        int active = 0;
        if (sd_bus_message_read(m, "v", "b", &active) < 0) return 0;
        static_cast<LogindSessionWatch*>(self)->Deliver(active != 0
                                                            ? SessionEvent::kSessionBecameActive
                                                            : SessionEvent::kSessionResignedActive);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(m);
    }
    return 0;
  }

  const std::unique_ptr<DisplayList> displays_;
  std::mutex mu_;
  std::function<void(SessionEvent)> handler_;  // guarded by mu_
  sd_bus* bus_ = nullptr;                      // set under mu_ once; then the loop's own
  std::jthread loop_;
};

}  // namespace

std::string_view SessionEventName(SessionEvent event) {
  switch (event) {
    case SessionEvent::kScreenLocked:
      return "screen_locked";
    case SessionEvent::kScreenUnlocked:
      return "screen_unlocked";
    case SessionEvent::kSessionResignedActive:
      return "session_resigned_active";
    case SessionEvent::kSessionBecameActive:
      return "session_became_active";
    case SessionEvent::kScreensSlept:
      return "screens_slept";
    case SessionEvent::kScreensWoke:
      return "screens_woke";
    case SessionEvent::kWillSleep:
      return "will_sleep";
    case SessionEvent::kDidWake:
      return "did_wake";
  }
  return "unknown";
}

std::unique_ptr<SessionWatch> NewLogindSessionWatch(std::unique_ptr<DisplayList> displays) {
  return std::make_unique<LogindSessionWatch>(std::move(displays));
}

}  // namespace qv::platform
