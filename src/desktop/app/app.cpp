#include "desktop/app/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::desktop {
namespace {

const Error& ErrApproveBeforeDelay() {
  static const Error err = Error::New("consent approval before the approve delay ended");
  return err;
}
const Error& ErrNotTemporaryDuration() {
  static const Error err = Error::New("duration is not one of this build's temporary durations");
  return err;
}
const Error& ErrPermanentAccessUnavailable() {
  static const Error err = Error::New("hostui: permanent access set-up is not available now");
  return err;
}
const Error& ErrNoClipboard() {
  static const Error err = Error::New("clipboard is unavailable");
  return err;
}
const Error& ErrNoBrowser() {
  static const Error err = Error::New("browser is unavailable");
  return err;
}
const Error& ErrNoFilePicker() {
  static const Error err = Error::New("file picker is unavailable");
  return err;
}
const Error& ErrNotDirectory() {
  static const Error err = Error::New("destination is not a directory");
  return err;
}

// Creates `path` and its missing parents, each new one private to the user.
Result<void> MakeFolders(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::New(
          Sprintf("mkdir %s: %s", built.string(), std::generic_category().message(errno))));
    }
  }
  return {};
}

}  // namespace

// ---- WindowEffects ----

template <typename R, typename F>
R WindowEffects::With(R fallback, F&& f) {
  App* app = nullptr;
  {
    std::lock_guard lock(mu_);
    if (app_ == nullptr) return fallback;
    app = app_;
    ++using_;
  }
  R r = f(*app);
  std::lock_guard lock(mu_);
  if (--using_ == 0) idle_.notify_all();
  return r;
}

void WindowEffects::Attach(App* app) {
  std::unique_lock lock(mu_);
  // Detaching waits for the calls under way: the object goes after this.
  idle_.wait(lock, [&] { return using_ == 0; });
  app_ = app;
}

bool WindowEffects::Confirm(const std::string& title, const std::string& text, bool warning) {
  return With(false, [&](App& a) { return a.Confirm(title, text, warning); });
}
Result<void> WindowEffects::CopyText(const std::string& text) {
  return With(Result<void>(Fail(ErrNoClipboard())), [&](App& a) { return a.CopyText(text); });
}
Result<void> WindowEffects::OpenFolder(const std::string& path) {
  return With(Result<void>(Fail(ErrNotDirectory())), [&](App& a) { return a.OpenFolder(path); });
}
Result<void> WindowEffects::OpenURL(const std::string& address) {
  return With(Result<void>(Fail(ErrNoBrowser())), [&](App& a) { return a.OpenURL(address); });
}
void WindowEffects::Quit() {
  With(0, [](App& a) {
    a.Quit();
    return 0;
  });
}

// ---- App ----

App::App(hostui::Controller& controller, AppOptions options)
    : ctrl_(controller),
      options_(std::move(options)),
      account_(options_.account ? options_.account : NoAccountPort()) {
  if (options_.effects) options_.effects->Attach(this);
  unsubscribe_ = ctrl_.Subscribe([this] { OnControllerChange(); });
}

App::~App() {
  unsubscribe_();
  if (options_.effects) options_.effects->Attach(nullptr);
  tasks_.Close();
}

bool App::HasWindow() const {
  std::shared_lock lock(ctx_mu_);
  return ctx_ != nullptr;
}

template <typename T, typename F>
T App::WithWindow(T fallback, F&& fn) {
  std::shared_lock lock(ctx_mu_);
  if (ctx_ == nullptr) return fallback;
  return fn(*ctx_);
}

void App::Startup(WindowContext& window) {
  {
    std::unique_lock lock(ctx_mu_);
    ctx_ = &window;
  }
  if (options_.delete_legacy_opt_in) {
    tasks_.Post([fn = options_.delete_legacy_opt_in] {
      if (auto r = fn(); !r) log::Printf("[HOSTPWD] legacy opt-in not deleted: %v", r.error());
    });
  }
  account_->SetFirmNotifier(
      [this](const std::string& title, const std::string& text) { FirmNotice(title, text); });
  account_->SetEnrollLinkHooks([this] { tasks_.Post([this] { CopyEnrollLinkNow(); }); },
                               [this] { tasks_.Post([this] { ClearCopiedEnrollLink(); }); });
  ctrl_.Start();
}

void App::Shutdown() {
  {
    // Waits for the calls into the window under way; the window answers
    // them at once while it closes.
    std::unique_lock lock(ctx_mu_);
    ctx_ = nullptr;
  }
  ctrl_.Shutdown();
}

std::string App::Lang() const {
  const std::string lang = ctrl_.Language();
  if (lang == "en" || lang == "es" || lang == "de") return lang;
  return "ru";
}

// ---- Change notification and attention ----

void App::OnControllerChange() {
  SignalViewChange();
  AttentionForNewConsent();
  AttentionForAccountQuestion();
  SyncWindowTitle();
}

void App::SignalViewChange() {
  WithWindow(0, [&](WindowContext& ctx) {
    // Already pending: the event still to come covers this change too.
    if (view_pending_.exchange(true)) return 0;
    // The window runs posted work only while it exists.
    ctx.Post([this, w = &ctx] {
      // Freed before the page hears of it, so a change while the page
      // fetches queues exactly one more event.
      view_pending_.store(false);
      w->EmitViewChanged();
    });
    return 0;
  });
}

void App::AttentionForNewConsent() {
  std::string id;
  if (auto pending = ctrl_.PendingConsent();
      pending && !ctrl_.ConsentDecided(pending->request_id)) {
    id = pending->request_id;
  }
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    fresh = !id.empty() && id != last_id_;
    last_id_ = id;
  }
  if (fresh) Raise();
}

void App::AttentionForAccountQuestion() {
  const std::string question = account_->OwnerQuestion();
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    fresh = !question.empty() && question != last_question_;
    last_question_ = question;
  }
  if (fresh) Raise();
}

void App::Raise() {
  WithWindow(0, [](WindowContext& ctx) {
    ctx.Raise();
    return 0;
  });
}

void App::SyncWindowTitle() {
  if (!HasWindow()) return;
  std::string title = ctrl_.View().window_title;
  if (title.empty()) title = i18n::T(Lang(), "host.app.title");
  {
    std::lock_guard lock(mu_);
    if (title == last_title_) return;
    last_title_ = title;
  }
  WithWindow(0, [&](WindowContext& ctx) {
    ctx.SetTitle(title);
    return 0;
  });
}

// ---- Bound methods ----

Result<void> App::AccessAction(const std::string& name) {
  Result<void> r;
  if (name == "toggle") {
    account_->TogglePermanentCard();
  } else if (name == "signin_open") {
    r = account_->StartPermanentLink(false);
  } else if (name == "signin_copy") {
    r = account_->StartPermanentLink(true);
  } else if (name == "signin_cancel") {
    r = account_->CancelEnroll();
  } else if (name == "answer_yes") {
    r = account_->AnswerOwnerConfirm(true);
  } else if (name == "answer_no") {
    r = account_->AnswerOwnerConfirm(false);
  } else if (name == "rekey") {
    r = account_->Rekey();
  } else if (name == "unlink") {
    r = account_->Unenroll();
  } else if (name == "retry") {
    ctrl_.Reconnect();
  } else {
    log::Printf("[ACCESS] card action %q refused: not on this platform", name);
    r = Fail(ErrPermanentAccessUnavailable());
  }
  SignalViewChange();
  return r;
}

Result<void> App::AccountAction() {
  auto r = account_->AccountAction();
  SignalViewChange();
  return r;
}

Result<void> App::AnswerAccountConfirm(bool yes) {
  auto r = account_->AnswerOwnerConfirm(yes);
  SignalViewChange();
  return r;
}

void App::AnswerStartQuestion(bool yes) {
  account_->AnswerStartQuestion(yes);
  SignalViewChange();
}

Result<void> App::Approve(const std::string& request_id,
                          const std::vector<std::string>& permissions) {
  if (ctrl_.ConsentApproveWait(request_id) > std::chrono::nanoseconds::zero()) {
    return Fail(ErrApproveBeforeDelay());
  }
  // The intake marks the request decided once the client took the answer;
  // a failed approval leaves it pending, to be answered again.
  return ctrl_.ApproveConsent(request_id, permissions, /*allow_audio=*/false);
}

Result<void> App::ArmPreApproval(std::int64_t /*hours*/) { return Fail(ErrNotTemporaryDuration()); }

void App::AudioOff() { ctrl_.TurnOffAudio(); }

Result<void> App::CancelEnroll() {
  auto r = account_->CancelEnroll();
  SignalViewChange();
  return r;
}

void App::CancelPreApproval() { ctrl_.CancelPreApproval(); }
void App::CancelRestart() { (void)ctrl_.CancelRestart(); }
void App::CheckPermissionsNow() { ctrl_.CheckPermissionsNow(); }
void App::ClearReattach() { (void)ctrl_.ClearReattach(); }
void App::CopyCode() { ctrl_.CopyCode(); }

Result<void> App::CopyEnrollLink() {
  auto r = account_->EnrollCopyLink();
  SignalViewChange();
  return r;
}

Result<void> App::Deny(const std::string& request_id) {
  // Marked decided by the intake only when the denial went out.
  return ctrl_.DenyConsent(request_id);
}

void App::DismissFraudReceipt() { ctrl_.DismissFraudReceipt(); }
void App::DismissOwnerChange() { account_->DismissOwnerChange(); }
void App::DismissPreApprovalReceipt() { ctrl_.DismissPreApprovalReceipt(); }
void App::DismissUpdate() { ctrl_.DismissUpdate(); }
void App::End() { ctrl_.End(); }

Result<void> App::EnrollOpenBrowser() {
  auto r = account_->EnrollOpenBrowser();
  SignalViewChange();
  return r;
}

void App::FitWindowHeight(std::int64_t height) {
  if (height < 200 || height > 2000) return;
  WithWindow(0, [&](WindowContext& ctx) {
    const WindowSize size = ctx.Size();
    if (size.width > 0 && size.height != height) {
      ctx.Resize({size.width, static_cast<int>(height)});
    }
    return 0;
  });
}

std::string App::GetDiagnostics() { return account_->Diagnostics(); }

std::string App::GetView() {
  return options_.view_payload ? options_.view_payload() : std::string("{}");
}

void App::InstallOrUninstall() { account_->InstallOrUninstall(); }
void App::OpenFolderAction() { ctrl_.OpenFolder(); }

Result<void> App::OpenPermissionSettings(const std::string& kind) {
  return ctrl_.OpenPermissionSettings(kind);
}

void App::Reconnect() { ctrl_.Reconnect(); }

Result<void> App::Relaunch() {
  auto r = ctrl_.Relaunch();
  if (r) Quit();
  return r;
}

Result<void> App::ReportFraud() {
  auto r = ctrl_.ReportFraud();
  SignalViewChange();
  return r;
}

Result<void> App::ReportFraudConsent(const std::string& request_id) {
  auto r = ctrl_.ReportFraudConsent(request_id);
  if (r) {
    const auto pending = ctrl_.PendingConsent();
    if (!pending || pending->request_id != request_id) ctrl_.MarkConsentDecided(request_id);
  }
  SignalViewChange();
  return r;
}

Result<void> App::SendFile() {
  if (!HasWindow()) return Fail(ErrNoFilePicker());
  auto offer = ctrl_.BeginFileOffer();
  if (!offer) return Fail(offer.error());
  const std::string title = i18n::T(Lang(), "host.action.sendFileTitle");
  using Picked = Result<std::optional<std::string>>;
  auto chosen = WithWindow(Picked(Fail(ErrNoFilePicker())),
                           [&](WindowContext& ctx) { return ctx.PickFile(title); });
  if (!chosen) return Fail(chosen.error());
  // Cancelled: the offer is dropped.
  if (!chosen->has_value() || (*chosen)->empty()) return {};
  ctrl_.SendFileFor(*offer, **chosen);
  return {};
}

Result<void> App::SetAutostart(bool on) {
  auto r = account_->SetAutostartOn(on);
  SignalViewChange();
  return r;
}

void App::SetLanguage(const std::string& code) {
  ctrl_.SetLanguage(code);
  SyncWindowTitle();
  SignalViewChange();
}

void App::ToggleDetails() { ctrl_.ToggleDetails(); }
void App::Upgrade() { ctrl_.Upgrade(); }

// ---- Window effects ----

Result<void> App::CopyText(const std::string& text) {
  return WithWindow(Result<void>(Fail(ErrNoClipboard())),
                    [&](WindowContext& ctx) { return ctx.CopyText(text); });
}

Result<void> App::OpenURL(const std::string& address) {
  if (!HasWindow()) return Fail(ErrNoBrowser());
  return options_.open_url ? options_.open_url(address) : OpenWebAddress(address);
}

Result<void> App::OpenFolder(const std::string& path) {
  if (auto made = MakeFolders(path); !made) return made;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return Fail(ErrNotDirectory());
  return options_.show_folder ? options_.show_folder(path) : ShowFolder(path);
}

bool App::Confirm(const std::string& title, const std::string& text, bool warning) {
  const std::string lang = Lang();
  const Question q{.title = title,
                   .text = text,
                   .warning = warning,
                   .no_label = i18n::T(lang, "host.action.confirmNo"),
                   .yes_label = i18n::T(lang, "host.action.confirmYes")};
  return WithWindow(false, [&](WindowContext& ctx) { return ctx.Ask(q); });
}

void App::Quit() {
  WithWindow(0, [](WindowContext& ctx) {
    ctx.Quit();
    return 0;
  });
}

// ---- Sign-in link on the clipboard ----

void App::CopyEnrollLinkNow() {
  std::lock_guard clip(clip_mu_);
  const auto link = account_->EnrollLink();
  if (!link || link->empty() || !HasWindow()) return;
  std::int64_t tok = platform::kWriteNoPasteboard;
  if (options_.pasteboard) tok = options_.pasteboard->WriteConcealed(*link);
  if (tok < 0) {
    const Error err = Error::New(Sprintf("pasteboard write failed (%d)", tok));
    log::Printf("[ENROLL] sign-in link not copied: %v", err);
    account_->EnrollLinkNotCopied(err);
    return;
  }
  {
    std::lock_guard lock(mu_);
    copied_link_ = *link;
    copied_tok_ = tok;
  }
  if (!account_->MarkEnrollLinkCopied(*link)) ClearCopiedLocked();
  SignalViewChange();
}

void App::ClearCopiedEnrollLink() {
  std::lock_guard clip(clip_mu_);
  ClearCopiedLocked();
}

void App::ClearCopiedLocked() {
  std::string link;
  std::int64_t tok = 0;
  {
    std::lock_guard lock(mu_);
    link = std::exchange(copied_link_, "");
    tok = std::exchange(copied_tok_, 0);
  }
  // Only our own write is taken back: a newer copy by anyone stays.
  if (!link.empty() && HasWindow() && options_.pasteboard) {
    options_.pasteboard->ClearIfUnchanged(tok);
  }
}

void App::FirmNotice(const std::string& title, const std::string& text) {
  if (!options_.notify) return;
  std::string body = text;
  if (text.find('@') != std::string::npos) {
    const std::string lang = Lang();
    const std::string date =
        options_.now_text ? options_.now_text(lang)
                          : hostlabels::For(lang).FormatDayTime(std::chrono::system_clock::now());
    body = i18n::T(lang, "host.account.ownerChangedNoActor", {{"date", date}});
  }
  options_.notify(title, body);
}

// ---- NoAccountPort ----

const Error& ErrAccountActionNotAvailable() {
  static const Error err = Error::New("hostui: account action not available");
  return err;
}

namespace {

class Unavailable final : public AccountPort {
 public:
  Result<void> AccountAction() override { return No(); }
  Result<void> AnswerOwnerConfirm(bool) override { return No(); }
  Result<void> CancelEnroll() override { return No(); }
  Result<void> EnrollCopyLink() override { return No(); }
  Result<void> EnrollOpenBrowser() override { return No(); }
  Result<void> SetAutostartOn(bool) override { return No(); }
  void DismissOwnerChange() override {}
  void AnswerStartQuestion(bool) override {}
  void InstallOrUninstall() override {}
  void TogglePermanentCard() override {}
  Result<void> StartPermanentLink(bool) override { return Fail(ErrPermanentAccessUnavailable()); }
  Result<void> Rekey() override { return No(); }
  Result<void> Unenroll() override { return No(); }
  std::string OwnerQuestion() override { return ""; }
  std::optional<std::string> EnrollLink() override { return std::nullopt; }
  bool MarkEnrollLinkCopied(const std::string&) override { return false; }
  void EnrollLinkNotCopied(const Error&) override {}
  void SetEnrollLinkHooks(std::function<void()>, std::function<void()>) override {}
  void SetFirmNotifier(std::function<void(const std::string&, const std::string&)>) override {}
  std::string Diagnostics() override { return "null"; }

 private:
  static Result<void> No() { return Fail(ErrAccountActionNotAvailable()); }
};

}  // namespace

std::shared_ptr<AccountPort> NoAccountPort() { return std::make_shared<Unavailable>(); }

}  // namespace qv::desktop
