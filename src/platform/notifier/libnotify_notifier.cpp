#include "platform/notifier/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <cstring>
#include <string>

#include "core/format.h"
#include "platform/hostnative/app_identity.h"

namespace qv::platform {

namespace {

Error NotifyError(std::string_view what, GError* error) {
  Error err = Errorf("notify: %s: %s", what, error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return err;
}

bool ServerHasMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

class LibnotifyNotifier final : public Notifier {
 public:
  ~LibnotifyNotifier() override {
    if (initialized_) notify_uninit();
  }

  // Notifier:
  Result<void> Initialize() override {
    const std::string name(kApplicationName);
    if (!notify_init(name.c_str())) return Fail(Error::New("notify: init failed"));
    initialized_ = true;
    return {};
  }

  Result<bool> Authorize() override {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
      return Fail(Error::New("notify: no notification server"));
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return true;
  }

  Result<void> Send(const std::string& id, const std::string& title, const std::string& subtitle,
                    const std::string& body) override {
    std::string text = subtitle.empty() ? body : subtitle + "\n" + body;
    // Asked per notification: the server can change while the process runs.
    if (ServerHasMarkup()) {
      gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    notify_notification_set_hint_string(n, "x-quorvane-id", id.c_str());
    const std::string app_id(kApplicationId);
    notify_notification_set_hint_string(n, "desktop-entry", app_id.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return Fail(NotifyError("show", error));
    return {};
  }

 private:
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<Notifier> NewLibnotifyNotifier() { return std::make_unique<LibnotifyNotifier>(); }

std::unique_ptr<SystemNotifier> NewSystemNotifier() {
  return std::make_unique<SystemNotifier>(NewLibnotifyNotifier());
}

}  // namespace qv::platform
