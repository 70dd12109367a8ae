#include "hostui/update_check.h"

#include <utility>

#include "foundation/buildinfo/update.h"
#include "foundation/i18n/i18n.h"
#include "foundation/updatecheck/check.h"
#include "foundation/updatecheck/fetch.h"

namespace qv::hostui {
namespace {

// The redirect budget of the probe, a browser-like client's usual one; every
// hop must stay on the service's origin all the same.
constexpr int kProbeRedirects = 10;

// Texts are built in a catalogue language; any other code goes through "ru",
// which the catalogue answers from its fallback, English.
std::string UpdateTextLanguage(const std::string& code) {
  for (const auto& lang : i18n::Languages()) {
    if (lang.code == code) return code;
  }
  return "ru";
}

}  // namespace

UpdateChecker::UpdateChecker(Clock& clock, UpdateCheckerOptions options, UpdateHooks hooks)
    : clock_(clock), options_(std::move(options)), hooks_(std::move(hooks)) {}

UpdateChecker::~UpdateChecker() { Close(); }

void UpdateChecker::Close() {
  ctx_.Cancel();
  Loop loop;
  {
    std::lock_guard lock(loop_mu_);
    loop = std::move(loop_);
  }
  loop.Close();
  actions_.Close();
}

void UpdateChecker::StartUpdateCheck() {
  if (ctx_.IsDone()) return;
  Loop loop = StartLoop([this](std::stop_token st) {
    RunQuietUpdateCheck();
    while (clock_.SleepFor(kCheckPeriod, st)) {
      if (hooks_.quitting && hooks_.quitting()) return;
      RunQuietUpdateCheck();
    }
  });
  Loop old;
  {
    std::lock_guard lock(loop_mu_);
    old = std::exchange(loop_, std::move(loop));
  }
  old.Close();
}

void UpdateChecker::RunQuietUpdateCheck() {
  if (options_.version.development) return;
  auto origin = buildinfo::OriginFromWebSocket(options_.server_url);
  if (!origin) return;
  if (!BeginUpdateCheck()) return;
  const std::string path =
      options_.metadata_path.empty() ? buildinfo::UpdateMetadataPath() : options_.metadata_path;
  const bool probe_ok = ProbeUpdateEndpoint(*origin, path);
  buildinfo::UpdateInfo info;
  if (probe_ok) info = RunUpdateCheck();
  FinishUpdateCheck(info.available, std::move(info.version), std::move(info.download_url),
                    probe_ok);
  (void)RefreshInstalledState();
  Notify();
}

bool UpdateChecker::BeginUpdateCheck() {
  std::lock_guard lock(check_mu_);
  if (check_in_flight_) return false;
  if (check_last_ && clock_.Monotonic() - *check_last_ < kMinSpacing) return false;
  check_in_flight_ = true;
  return true;
}

void UpdateChecker::FinishUpdateCheck(bool available, std::string version, std::string download_url,
                                      bool probe_ok) {
  {
    std::lock_guard lock(mu_);
    update_info_ = buildinfo::UpdateInfo{.available = available,
                                         .version = std::move(version),
                                         .download_url = std::move(download_url)};
    check_done_ = true;
    check_ok_ = probe_ok;
  }
  std::lock_guard lock(check_mu_);
  check_in_flight_ = false;
  check_last_ = clock_.Monotonic();
}

bool UpdateChecker::ProbeUpdateEndpoint(const std::string& origin, const std::string& path) {
  auto fetched = buildinfo::FetchJSON(ctx_, origin + path,
                                      buildinfo::FetchPolicy{.timeout = kProbeDeadline,
                                                             .max_redirects = kProbeRedirects,
                                                             .max_body = kProbeBodyLimit,
                                                             .origin = origin});
  if (!fetched || fetched->status != 200) return false;
  return buildinfo::DecodeArtifact(fetched->body).has_value();
}

buildinfo::UpdateInfo UpdateChecker::RunUpdateCheck() {
  // The platform is the running build's own: a build for a platform the
  // update tables do not list is never offered another platform's artifact.
  return buildinfo::CheckForPlatform(ctx_, options_.server_url, options_.version.platform,
                                     options_.version);
}

std::optional<buildinfo::UpdateInfo> UpdateChecker::UpdateOfferedLocked() const {
  const buildinfo::UpdateInfo& info = update_info_;
  if (options_.version.development || !info.available || info.download_url.empty()) {
    return std::nullopt;
  }
  if (!buildinfo::ValidateOfficialDownloadURLForPlatform(
          options_.server_url, info.version, info.download_url, options_.version.platform)) {
    return std::nullopt;
  }
  return info;
}

std::optional<buildinfo::UpdateInfo> UpdateChecker::UpdateOffered() const {
  std::lock_guard lock(mu_);
  return UpdateOfferedLocked();
}

std::pair<std::string, std::string> UpdateChecker::UpdateCandidate() const {
  // An installed copy's in-place upgrade would be the other candidate; a
  // portable build with install disabled never has one.
  if (auto offer = UpdateOffered()) return {"download", offer->version};
  return {};
}

std::optional<std::string> UpdateChecker::UpdateDownloadURL() const {
  if (auto offer = UpdateOffered()) return offer->download_url;
  return std::nullopt;
}

void UpdateChecker::DismissUpdate() {
  {
    std::lock_guard lock(mu_);
    dismissed_ = true;
    error_text_.clear();
  }
  Notify();
}

void UpdateChecker::Upgrade() {
  if (hooks_.upgrade_blocked && hooks_.upgrade_blocked()) return;
  if (UpdateCandidate().first != "download") return;
  if (!BeginAction()) return;
  {
    std::lock_guard lock(mu_);
    error_text_.clear();
    panel_status_.clear();
  }
  Notify();
  // The offer may have been withdrawn by a check in the meantime.
  auto url = UpdateDownloadURL();
  if (!url || !hooks_.open_url) {
    FinishAction();
    Notify();
    return;
  }
  const bool posted = actions_.Post([this, url = std::move(*url)] {
    if (!hooks_.open_url(url)) {
      std::string text = Text("host.download.pageFailed");
      {
        std::lock_guard lock(mu_);
        error_text_ = std::move(text);
      }
      Notify();
    }
    FinishAction();
    Notify();
  });
  if (!posted) FinishAction();
}

bool UpdateChecker::BeginAction() {
  std::lock_guard lock(mu_);
  if (action_in_flight_) return false;
  action_in_flight_ = true;
  return true;
}

bool UpdateChecker::BeginUpgrade() {
  std::lock_guard lock(mu_);
  if (action_in_flight_) return false;
  action_in_flight_ = true;
  upgrade_in_flight_ = true;
  return true;
}

void UpdateChecker::FinishAction() {
  std::lock_guard lock(mu_);
  action_in_flight_ = false;
  upgrade_in_flight_ = false;
}

desktopinstall::State UpdateChecker::RefreshInstalledState() {
  return hooks_.install_state ? hooks_.install_state() : desktopinstall::CurrentState();
}

void UpdateChecker::Retranslate(const std::string& from, const std::string& to) {
  const std::string old_lang = UpdateTextLanguage(from);
  const std::string new_lang = UpdateTextLanguage(to);
  std::lock_guard lock(mu_);
  error_text_ = i18n::Retranslate(old_lang, new_lang, error_text_);
  panel_status_ = i18n::Retranslate(old_lang, new_lang, panel_status_);
}

UpdateView UpdateChecker::View() const {
  std::lock_guard lock(mu_);
  UpdateView v;
  if (auto offer = UpdateOfferedLocked()) {
    v.candidate = "download";
    v.version = offer->version;
  }
  v.dismissed = dismissed_;
  v.check_done = check_done_;
  v.check_ok = check_ok_;
  v.action_in_flight = action_in_flight_;
  v.upgrade_in_flight = upgrade_in_flight_;
  v.error_text = error_text_;
  v.panel_status = panel_status_;
  return v;
}

std::string UpdateChecker::Text(const std::string& key) const {
  return i18n::T(UpdateTextLanguage(hooks_.language ? hooks_.language() : "en"), key);
}

void UpdateChecker::Notify() const {
  if (hooks_.notify) hooks_.notify();
}

std::pair<std::string, std::string> VersionParts(const std::string& lang,
                                                 const buildinfo::Version& version) {
  if (!version.development && !version.build_id.empty()) {
    return {version.build_id, version.build_time_utc};
  }
  return {i18n::T(UpdateTextLanguage(lang), "host.version.developerBuild"), ""};
}

}  // namespace qv::hostui
