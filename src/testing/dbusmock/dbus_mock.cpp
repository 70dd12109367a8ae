#include "testing/dbusmock/dbus_mock.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "core/format.h"

namespace qv::test {

namespace {

constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

Result<BusPtr> OpenBus() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) return Fail(Errorf("dbusmock: open bus: %d", r));
  return BusPtr(bus);
}

Error BusError(const std::string& what, sd_bus_error& error, int r) {
  Error err =
      Errorf("dbusmock: %s: %s (%d)", what, error.message != nullptr ? error.message : "", r);
  sd_bus_error_free(&error);
  return err;
}

// Renders the value at the read position of `m` and moves past it.
Result<std::string> Render(sd_bus_message* m, bool top) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return Fail(Errorf("dbusmock: peek: %d", r));
  switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      if (sd_bus_message_read_basic(m, type, &s) < 0) return Fail(Error::New("dbusmock: read s"));
      return top ? std::string(s) : Quote(s);
    }
    case SD_BUS_TYPE_BOOLEAN: {
      int b = 0;
      sd_bus_message_read_basic(m, type, &b);
      return std::string(b != 0 ? "true" : "false");
    }
    case SD_BUS_TYPE_BYTE: {
      uint8_t v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return std::to_string(v);
    }
    case SD_BUS_TYPE_INT16:
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_INT64: {
      int64_t v = 0;
      if (type == SD_BUS_TYPE_INT16) {
        int16_t x = 0;
        sd_bus_message_read_basic(m, type, &x);
        v = x;
      } else if (type == SD_BUS_TYPE_INT32) {
        int32_t x = 0;
        sd_bus_message_read_basic(m, type, &x);
        v = x;
      } else {
        sd_bus_message_read_basic(m, type, &v);
      }
      return std::to_string(v);
    }
    case SD_BUS_TYPE_UINT16:
    case SD_BUS_TYPE_UINT32:
    case SD_BUS_TYPE_UINT64: {
      uint64_t v = 0;
      if (type == SD_BUS_TYPE_UINT16) {
        uint16_t x = 0;
        sd_bus_message_read_basic(m, type, &x);
        v = x;
      } else if (type == SD_BUS_TYPE_UINT32) {
        uint32_t x = 0;
        sd_bus_message_read_basic(m, type, &x);
        v = x;
      } else {
        sd_bus_message_read_basic(m, type, &v);
      }
      return std::to_string(v);
    }
    case SD_BUS_TYPE_DOUBLE: {
      double v = 0;
      sd_bus_message_read_basic(m, type, &v);
      return std::to_string(v);
    }
    case SD_BUS_TYPE_UNIX_FD: {
      int fd = -1;
      sd_bus_message_read_basic(m, type, &fd);
      return std::string("fd");
    }
    case SD_BUS_TYPE_VARIANT:
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY: {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return Fail(Errorf("dbusmock: enter %c: %d", type, r));
      std::string out;
      const bool dict = type == SD_BUS_TYPE_DICT_ENTRY;
      const bool list = type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_STRUCT;
      if (list) out += '[';
      bool first = true;
      while ((r = sd_bus_message_at_end(m, false)) == 0) {
        if (!first) out += dict ? ": " : ", ";
        first = false;
        auto inner = Render(m, top && type == SD_BUS_TYPE_VARIANT);
        if (!inner) return inner;
        out += *inner;
      }
      if (list) out += ']';
      sd_bus_message_exit_container(m);
      return out;
    }
    default:
      return Fail(Errorf("dbusmock: type %c not rendered", type));
  }
}

Result<MessagePtr> Call(const std::string& service, const std::string& path,
                        const std::string& interface, const std::string& method,
                        const std::function<int(sd_bus_message*)>& append) {
  auto bus = OpenBus();
  if (!bus) return Fail(bus.error());
  sd_bus_message* request = nullptr;
  int r = sd_bus_message_new_method_call(bus->get(), &request, service.c_str(), path.c_str(),
                                         interface.c_str(), method.c_str());
  if (r < 0) return Fail(Errorf("dbusmock: new call: %d", r));
  MessagePtr req(request);
  if (append && (r = append(request)) < 0) return Fail(Errorf("dbusmock: append: %d", r));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus->get(), request, 0, &error, &reply);
  if (r < 0) return Fail(BusError(method, error, r));
  sd_bus_error_free(&error);
  return MessagePtr(reply);
}

}  // namespace

DbusMockStatus DbusMockAvailable() {
  if (const char* missing = std::getenv("QV_DBUSMOCK_MISSING"); missing != nullptr) {
    return {.missing = missing, .skip = true};
  }
  if (std::getenv("QV_DBUSMOCK") == nullptr) {
    return {.missing = "run this program through scripts/with-dbusmock", .skip = false};
  }
  return {};
}

Result<std::vector<MockCall>> MockObject::Calls() const {
  auto reply = Call(service_, path_, kMockInterface, "GetCalls", nullptr);
  if (!reply) return Fail(reply.error());
  sd_bus_message* m = reply->get();
  std::vector<MockCall> calls;
  if (sd_bus_message_enter_container(m, 'a', "(tsav)") < 0)
    return Fail(Error::New("dbusmock: calls"));
  while (sd_bus_message_enter_container(m, 'r', "tsav") > 0) {
    uint64_t stamp = 0;
    const char* method = nullptr;
    sd_bus_message_read(m, "ts", &stamp, &method);
    MockCall call{.method = method, .args = {}};
    sd_bus_message_enter_container(m, 'a', "v");
    while (sd_bus_message_at_end(m, false) == 0) {
      auto arg = Render(m, true);
      if (!arg) return Fail(arg.error());
      call.args.push_back(std::move(*arg));
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    calls.push_back(std::move(call));
  }
  return calls;
}

Result<void> MockObject::ClearCalls() const {
  auto reply = Call(service_, path_, kMockInterface, "ClearCalls", nullptr);
  if (!reply) return Fail(reply.error());
  return {};
}

Result<void> MockObject::AddMethod(const std::string& interface, const std::string& method,
                                   const std::string& in_sig, const std::string& out_sig,
                                   const std::string& code) const {
  auto reply = Call(service_, path_, kMockInterface, "AddMethod", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sssss", interface.c_str(), method.c_str(), in_sig.c_str(),
                                 out_sig.c_str(), code.c_str());
  });
  if (!reply) return Fail(reply.error());
  return {};
}

Result<void> MockObject::EmitBoolSignal(const std::string& interface, const std::string& name,
                                        bool value) const {
  auto reply = Call(service_, path_, kMockInterface, "EmitSignal", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sssav", interface.c_str(), name.c_str(), "b", 1, "b",
                                 static_cast<int>(value));
  });
  if (!reply) return Fail(reply.error());
  return {};
}

Result<void> MockObject::UpdateBoolProperty(const std::string& interface, const std::string& name,
                                            bool value) const {
  auto reply = Call(service_, path_, kMockInterface, "UpdateProperties", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sa{sv}", interface.c_str(), 1, name.c_str(), "b",
                                 static_cast<int>(value));
  });
  if (!reply) return Fail(reply.error());
  return {};
}

Result<std::string> MockObject::CallStrings(const std::string& interface, const std::string& method,
                                            const std::vector<std::string>& args,
                                            const std::string& signature) const {
  auto reply = Call(service_, path_, interface, method, [&](sd_bus_message* m) {
    for (std::size_t i = 0; i < args.size() && i < signature.size(); ++i) {
      int r = 0;
      switch (signature[i]) {
        case 'u': {
          const uint32_t v = static_cast<uint32_t>(std::stoul(args[i]));
          r = sd_bus_message_append_basic(m, 'u', &v);
          break;
        }
        case 'b': {
          const int v = args[i] == "true" ? 1 : 0;
          r = sd_bus_message_append_basic(m, 'b', &v);
          break;
        }
        default:
          r = sd_bus_message_append_basic(m, signature[i], args[i].c_str());
      }
      if (r < 0) return r;
    }
    return 0;
  });
  if (!reply) return Fail(reply.error());
  char type = 0;
  if (sd_bus_message_peek_type(reply->get(), &type, nullptr) > 0 && (type == 's' || type == 'o')) {
    const char* s = nullptr;
    sd_bus_message_read_basic(reply->get(), type, &s);
    return std::string(s);
  }
  return std::string();
}

MockObject LogindManager() {
  return MockObject("org.freedesktop.login1", "/org/freedesktop/login1");
}

MockObject Notifications() {
  return MockObject("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
}

ScopedMockSession::~ScopedMockSession() {
  (void)LogindManager().CallStrings(kMockInterface, "RemoveObject", {path_}, "o");
}

Result<std::vector<std::string>> LogindInhibitors() {
  auto reply = Call("org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
  if (!reply) return Fail(reply.error());
  sd_bus_message* m = reply->get();
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "(ssssuu)") < 0) {
    return Fail(Error::New("dbusmock: inhibitors"));
  }
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  uint32_t uid = 0, pid = 0;
  while (sd_bus_message_read(m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
    out.push_back(std::string(what) + " " + who + " " + why + " " + mode);
  }
  return out;
}

}  // namespace qv::test
