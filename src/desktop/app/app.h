// The application object: the one object the window's page talks to. It
// turns the controller's change notifications into one "view-changed" event
// at a time, raises the window when a decision waits in it, keeps the
// window title in step, gives the controller the window's effects, and
// answers the page's 36 bound methods, almost all by forwarding to the
// controller.
//
// Owned by the process entry for the life of the process; it must outlive
// the toolkit's run loop (work posted to the window refers to it). Until
// Startup hands it the window context, every window operation is skipped or
// refused.
//
// Threads: bound methods may run on any thread and concurrently; they touch
// the controller (which has its own lock) and the fields under mu_.
// clip_mu_ is always taken before mu_ and held across the pasteboard calls.
// Nothing is called out while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/serial_executor.h"
#include "desktop/app/account_port.h"
#include "desktop/app/window_context.h"
#include "hostui/controller.h"
#include "platform/clipboard/pasteboard.h"

namespace qv::desktop {

class App;

// The controller's Effects over the window. The controller is built before
// the application object (which needs it), so the entry makes these first,
// hands them to the controller, and the application object attaches itself.
// Before that, and after it goes, they answer as without a window.
class WindowEffects final : public hostui::Effects {
 public:
  void Attach(App* app);
  // hostui::Effects:
  bool Confirm(const std::string& title, const std::string& text, bool warning) override;
  Result<void> CopyText(const std::string& text) override;
  Result<void> OpenFolder(const std::string& path) override;
  Result<void> OpenURL(const std::string& address) override;
  void Quit() override;

 private:
  // Calls `f` with the attached object while holding it attached.
  template <typename R, typename F>
  R With(R fallback, F&& f);

  std::mutex mu_;
  App* app_ = nullptr;  // guarded by mu_
  int using_ = 0;       // guarded by mu_
  std::condition_variable idle_;
};

struct AppOptions {
  // The effects the controller was built with; null: the controller has
  // effects of its own.
  std::shared_ptr<WindowEffects> effects;
  // The view payload GetView answers (a JSON object as text). Building it
  // marks a shown consent request. Empty: an empty object.
  std::function<std::string()> view_payload;
  // The controller's account operations; null: NoAccountPort.
  std::shared_ptr<AccountPort> account;
  // Where the sign-in link is put, concealed; null: it is never copied.
  std::shared_ptr<platform::Pasteboard> pasteboard;
  // Shows a system notification (title, text); empty: notices are dropped.
  std::function<void(const std::string& title, const std::string& text)> notify;
  // Removes the legacy keychain item at start; empty: nothing to remove.
  std::function<Result<void>()> delete_legacy_opt_in;
  // Opens a web address in the browser; empty: OpenWebAddress.
  std::function<Result<void>(const std::string& address)> open_url;
  // Shows a folder in the file manager; empty: ShowFolder.
  std::function<Result<void>(const std::string& path)> show_folder;
  // The local date and time custody notices name; empty: the labels' own
  // formatting of the current time.
  std::function<std::string(const std::string& lang)> now_text;
};

class App {
 public:
  App(hostui::Controller& controller, AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The toolkit's start hook, given the window context (which must outlive
  // this object's use of it, i.e. until Shutdown): starts the controller.
  void Startup(WindowContext& window);
  // The toolkit's shutdown hook: drops the window context, stops the controller.
  void Shutdown();

  // The controller's change listener.
  void OnControllerChange();

  // ---- The bound methods ----
  // Runs the bound method `method` with its JSON arguments (a list); the
  // result is the method's answer (null for none). An unknown method or
  // arguments of the wrong shape are refused without calling anything.
  // The answer is JSON text.
  Result<std::string> Call(std::string_view method, const json::Value& args);
  // The names Call answers, in the page's order.
  static const std::vector<std::string_view>& MethodNames();

  Result<void> AccessAction(const std::string& name);
  Result<void> AccountAction();
  Result<void> AnswerAccountConfirm(bool yes);
  void AnswerStartQuestion(bool yes);
  Result<void> Approve(const std::string& request_id, const std::vector<std::string>& permissions);
  Result<void> ArmPreApproval(std::int64_t hours);
  void AudioOff();
  Result<void> CancelEnroll();
  void CancelPreApproval();
  void CancelRestart();
  void CheckPermissionsNow();
  void ClearReattach();
  void CopyCode();
  Result<void> CopyEnrollLink();
  Result<void> Deny(const std::string& request_id);
  void DismissFraudReceipt();
  void DismissOwnerChange();
  void DismissPreApprovalReceipt();
  void DismissUpdate();
  void End();
  Result<void> EnrollOpenBrowser();
  void FitWindowHeight(std::int64_t height);
  std::string GetDiagnostics();
  std::string GetView();
  void InstallOrUninstall();
  void OpenFolderAction();
  Result<void> OpenPermissionSettings(const std::string& kind);
  void Reconnect();
  Result<void> Relaunch();
  Result<void> ReportFraud();
  Result<void> ReportFraudConsent(const std::string& request_id);
  Result<void> SendFile();
  Result<void> SetAutostart(bool on);
  void SetLanguage(const std::string& code);
  void ToggleDetails();
  void Upgrade();

  // ---- Window effects (the controller's Effects) ----
  Result<void> CopyText(const std::string& text);
  Result<void> OpenURL(const std::string& address);
  Result<void> OpenFolder(const std::string& path);
  bool Confirm(const std::string& title, const std::string& text, bool warning);
  void Quit();

  // ---- Sign-in link on the clipboard ----
  void CopyEnrollLinkNow();
  void ClearCopiedEnrollLink();

  // Company custody notice (the controller's firm notifier).
  void FirmNotice(const std::string& title, const std::string& text);

  // The window's language: the controller's when the catalogue has it, else
  // the fallback that yields the English texts.
  std::string Lang() const;

 private:
  void SignalViewChange();
  void AttentionForNewConsent();
  void AttentionForAccountQuestion();
  void SyncWindowTitle();
  void Raise();
  void ClearCopiedLocked();  // clip_mu_ held
  bool HasWindow() const;
  // Calls `fn` with the window context while it is set; `fallback` without.
  template <typename T, typename F>
  T WithWindow(T fallback, F&& fn);

  hostui::Controller& ctrl_;
  const AppOptions options_;
  const std::shared_ptr<AccountPort> account_;
  // The window context: readers hold ctx_mu_ shared while they use it, so
  // once Shutdown has cleared it nobody still calls into the window.
  mutable std::shared_mutex ctx_mu_;
  WindowContext* ctx_ = nullptr;  // guarded by ctx_mu_
  // The one slot of the view-change queue: set while an emission is posted
  // and not yet run, so a burst of changes adds at most one more.
  std::atomic<bool> view_pending_{false};
  std::function<void()> unsubscribe_;

  std::mutex clip_mu_;  // before mu_
  std::mutex mu_;
  // ---- guarded by mu_ ----
  std::string last_id_;
  std::string last_question_;
  std::string last_title_;
  std::string copied_link_;
  std::int64_t copied_tok_ = 0;
  // ---- end of mu_ ----

  // Short tasks: the legacy item's removal and the sign-in link's copy and clear.
  SerialExecutor tasks_{"qv-app-tasks"};
};

// Opens `address` in the user's browser through GIO, with no shell; only
// absolute http and https addresses with a host are opened.
Result<void> OpenWebAddress(const std::string& address);
// Whether OpenWebAddress would open `address`.
bool IsWebAddress(std::string_view address);
// Shows the folder at `path` in the file manager through GIO.
Result<void> ShowFolder(const std::string& path);

}  // namespace qv::desktop
