#include "desktop/product.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.h"
#include "desktop/screen/payload.h"
#include "desktop/web/assets.h"
#include "desktop/window/run.h"
#include "foundation/i18n/i18n.h"
#include "hostui/account.h"
#include "platform/clipboard/factory.h"
#include "platform/hostnative/app_identity.h"
#include "platform/loginitem/xdg_login_item.h"
#include "platform/notifier/libnotify_notifier.h"
#include "platform/permissions/x11_permissions.h"
#include "platform/power/logind.h"
#include "platform/privacy/linux_privacy.h"
#include "platform/privacy/prompts.h"

namespace qv::desktop {
namespace {

class ControllerAccount final : public AccountPort {
 public:
  explicit ControllerAccount(hostui::Controller& c) : c_(c) {}

  Result<void> AccountAction() override { return c_.AccountAction(); }
  Result<void> AnswerOwnerConfirm(bool yes) override { return c_.AnswerOwnerConfirm(yes); }
  Result<void> CancelEnroll() override { return c_.CancelEnroll(); }
  Result<void> EnrollCopyLink() override { return c_.EnrollCopyLink(); }
  Result<void> EnrollOpenBrowser() override { return c_.EnrollOpenBrowser(); }
  Result<void> SetAutostartOn(bool on) override { return c_.SetAutostartOn(on); }
  void DismissOwnerChange() override { c_.DismissOwnerChange(); }
  void AnswerStartQuestion(bool yes) override { c_.AnswerStartQuestion(yes); }
  void InstallOrUninstall() override { c_.InstallOrUninstall(); }
  // Company access is off in this build: there is no permanent-access card
  // to open or close.
  void TogglePermanentCard() override {}
  Result<void> StartPermanentLink(bool copy) override { return c_.StartPermanentLink(copy); }
  Result<void> Rekey() override { return c_.Rekey(); }
  Result<void> Unenroll() override { return c_.Unenroll(); }

  std::string OwnerQuestion() override {
    const hostui::AccountView row = c_.AccountRow();
    return row.confirm ? row.confirm->question : "";
  }

  std::optional<std::string> EnrollLink() override { return c_.EnrollLink(); }
  bool MarkEnrollLinkCopied(const std::string& link) override {
    return c_.MarkEnrollLinkCopied(link);
  }
  // The row keeps offering the copy: a link that was never marked copied is
  // not shown as copied, so the user can try again.
  void EnrollLinkNotCopied(const Error&) override {}
  void SetEnrollLinkHooks(std::function<void()> ready, std::function<void()> ended) override {
    c_.SetEnrollLinkReadyHook(std::move(ready));
    c_.SetEnrollLinkEndHook(std::move(ended));
  }
  void SetFirmNotifier(std::function<void(const std::string&, const std::string&)> fn) override {
    c_.SetFirmNotifier(std::move(fn));
  }
  // No session keeps diagnostics for the window in this build.
  std::string Diagnostics() override { return "null"; }

 private:
  hostui::Controller& c_;
};

hostui::LoginStart LoginStartOf(std::shared_ptr<platform::LoginItem> item) {
  hostui::LoginStart start;
  start.status = [item]() -> Result<hostui::LoginStart::State> {
    auto s = item->Status();
    if (!s) return Fail(s.error());
    return hostui::LoginStart::State{.on = s->on,
                                     .other = s->other,
                                     .user_disabled = s->user_disabled,
                                     .needs_approval = s->needs_approval};
  };
  start.set = [item](bool on) { return on ? item->Enable() : item->Disable(); };
  return start;
}

// Everything the window's run holds beside the application object, taken
// down by the run's stop once the window has closed: the host first (its
// controller calls into the rest), then the platform layers.
struct Parts {
  std::shared_ptr<platform::PrivacyShell> privacy;
  std::shared_ptr<platform::Power> power;
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::unique_ptr<platform::SystemNotifier> notifier;
  std::unique_ptr<Host> host;
};

}  // namespace

std::shared_ptr<AccountPort> ControllerAccountPort(hostui::Controller& controller) {
  return std::make_shared<ControllerAccount>(controller);
}

AssetLookup EmbeddedPage() {
  return [](std::string_view path) -> std::optional<PageAsset> {
    const auto asset = web::Find(path);
    if (!asset) return std::nullopt;
    return PageAsset{
        std::string(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
        std::string(asset->mime)};
  };
}

int RunProduct(ProductRun run) {
  DesktopRun d;
  d.args = std::move(run.args);
  d.application_id = run.application_id.empty() ? std::string(platform::kApplicationId)
                                                : std::move(run.application_id);
  // Every launch starts in English; the application object retitles it.
  d.title = i18n::T("en", "host.app.title");
  d.assets = EmbeddedPage();
  d.automation = run.automation;
  d.compose = [host_options = std::move(run.host), served = std::move(run.view_served)](
                  std::shared_ptr<WindowEffects> effects) mutable -> Result<Composition> {
    auto parts = std::make_shared<Parts>();
    parts->privacy = platform::NewLinuxPrivacy(platform::NewX11Permissions());
    parts->power = platform::NewLogindPower();
    if (auto board = platform::NewSystemPasteboard(); board) {
      parts->pasteboard = std::move(*board);
    } else {
      log::Printf("[CLIPBOARD] unavailable: %v", board.error());
    }
    parts->notifier = platform::NewSystemNotifier();

    HostOptions o = std::move(host_options);
    o.effects = effects;
    o.open_permissions = [privacy = parts->privacy](const std::string& kind) {
      return platform::OpenPermissionPane(*privacy, &platform::DefaultPromptStore(), kind);
    };
    o.relaunch = [privacy = parts->privacy] { return privacy->Relaunch(); };
    o.keep_awake_acquire = [power = parts->power] { return power->AcquireKeepAwake(); };
    if (auto item = platform::NewSystemLoginItem(); item) {
      o.login_start = LoginStartOf(std::shared_ptr<platform::LoginItem>(std::move(*item)));
    } else {
      log::Printf("[AUTOSTART] no login item: %v", item.error());
    }
    auto host = Host::Create(std::move(o));
    if (!host) return Fail(host.error());
    parts->host = std::move(*host);
    parts->notifier->Start();
    log::Printf("[WINDOW] host composed for %s", parts->host->controller().Language());

    hostui::Controller& controller = parts->host->controller();
    Composition c;
    c.controller = &controller;
    c.effects = effects;
    // The application object starts the controller once the window exists
    // (and it has subscribed), so the first status reaches the page.
    c.app.view_payload = [&controller, served] {
      std::string payload = GetView(controller).dump();
      if (served) served();
      return payload;
    };
    c.app.account = ControllerAccountPort(controller);
    c.app.pasteboard = parts->pasteboard;
    c.app.notify = [notifier = parts->notifier.get()](const std::string& title,
                                                      const std::string& text) {
      notifier->Show(title, text);
    };
    c.app.open_url = [privacy = parts->privacy](const std::string& address) {
      return privacy->OpenURL(address);
    };
    c.stop = [parts] {
      parts->host->Stop();
      parts->host.reset();
      parts->notifier.reset();
    };
    return c;
  };
  return RunDesktop(std::move(d));
}

}  // namespace qv::desktop
