// The account row of the window and everything behind it: linking this
// computer to its owner's account through a sign-in in the browser (the
// loopback enrollment of identity/enroll), the owner question before a link
// completes, the owner line, the local account state in the per-user state
// file, the unlink with its signed removal queue, and the key replacement
// after a key conflict.
//
// The controller owns one Account and reaches it through its public
// methods; the account reaches the controller through AccountHost. Threads:
// any thread may call the public methods. The account's own lock is a leaf:
// it is never held while the account calls the host, the window effects,
// the hooks, the enrollment, the key or the network, so the host may take
// its own locks in the callbacks. Linkings run on tasks the host spawns; a
// linking holds at most one task and ends when the account shuts down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hostui/effects.h"
#include "hostui/hostlabels/zone.h"
#include "hostui/local_writer.h"
#include "identity/enroll/enroll.h"
#include "identity/enroll/state_file.h"
#include "identity/hostkey/prover.h"
#include "signaling/consent.h"
#include "signaling/message.h"

namespace qv::hostui {

// "hostui: account action not available": not offered now; nothing changed.
const Error& ErrAccountActionNotAvailable();
// "hostui: the removal could not be saved or sent".
const Error& ErrRemovalNotSaved();
// "hostui: the computer is joined to a company".
const Error& ErrJoinedToCompany();

// The owner question as the row shows it. JSON keys in comments.
struct AccountConfirmView {
  std::string question = {};   // "question"
  std::string lead = {};       // "lead"
  std::string email = {};      // "email": the owner in display form
  std::string is_yours = {};   // "isYours"
  std::string scam = {};       // "scam", omitted when empty
  std::string since = {};      // "since"
  std::string yes_label = {};  // "yesLabel"
  std::string no_label = {};   // "noLabel"
  bool yes_enabled = false;    // "yesEnabled"
  bool operator==(const AccountConfirmView&) const = default;
};

// The account row of the window.
struct AccountView {
  bool visible = false;                   // "visible"
  std::string line = {};                  // "line"
  std::string action = {};                // "action": "enroll", "rekey", "unenroll" or empty
  std::string action_label = {};          // "actionLabel"
  bool action_enabled = false;            // "actionEnabled"
  std::string note = {};                  // "note"
  std::string owner_change = {};          // "ownerChange", omitted when empty
  std::string owner_change_dismiss = {};  // "ownerChangeDismiss", omitted when empty
  std::optional<AccountConfirmView> confirm = {};  // "confirm", omitted when absent
  std::string copy_link = {};                      // "copyLink", omitted when empty
  std::string copy_link_hint = {};                 // "copyLinkHint", omitted when empty
  std::string copy_link_note = {};                 // "copyLinkNote", omitted when empty
  std::string cancel_link = {};                    // "cancelLink", omitted when empty
  bool waiting = false;                            // "waiting", omitted when false
  bool link_copied = false;                        // "linkCopied", omitted when false
  std::string note_key = {};                       // not sent
  bool refusal = false;                            // not sent: `note` holds a step refusal
  std::string outcome = {};                        // not sent: the note the refusal replaced
  std::string outcome_key = {};                    // not sent: its catalogue key
  bool operator==(const AccountView&) const = default;
};

// How a computer-state message changed the company custody of the computer.
enum class FirmChange { kNone = 0, kAdded = 1, kTransferred = 2, kReturned = 3, kClosed = 4 };

// The current signaling client as the account reads it.
struct AccountClient {
  const void* id = nullptr;  // the client's identity, compared only
  std::optional<signaling::ComputerStatePayload> state;
  std::vector<std::string> enroll_modes;
  std::string proven_kfp;
};

// How the account reaches the controller. Called with no account lock held.
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  // None without a current client.
  virtual std::optional<AccountClient> CurrentAccountClient() = 0;
  // A consent request is pending or held, the consent dialog is open, or a
  // session is active, recovering or restarting.
  virtual bool SessionBusy() = 0;
  virtual bool Quitting() = 0;
  virtual std::string Language() = 0;
  virtual std::shared_ptr<Effects> WindowEffects() = 0;
  // Drops the current client and connects anew (after the key changed).
  virtual void Reconnect() = 0;
  // The listeners learn that the view changed.
  virtual void Changed() = 0;
  // Runs `task` on a task of the controller's, joined at its destruction.
  virtual void Spawn(std::function<void(std::stop_token)> task) = 0;
};

// The switch "start when I sign in" of the account area.
struct AutostartView {
  bool visible = false;    // "visible"
  std::string label = {};  // "label"
  bool checked = false;    // "checked"
  bool enabled = false;    // "enabled"
  std::string note = {};   // "note"
  bool operator==(const AutostartView&) const = default;
};

// The login start as the row reads and changes it. The desktop wires the
// platform's login item into it; both functions block on the system.
struct LoginStart {
  struct State {
    bool on = false;
    std::string other;  // another copy starts at sign-in instead (its path)
    bool user_disabled = false;
    bool needs_approval = false;
  };
  std::function<Result<State>()> status;
  std::function<Result<void>(bool on)> set;
};

// "hostui: autostart is not offered".
const Error& ErrAutostartNotOffered();

// The platform this controller hosts on, as the window's texts name it.
inline constexpr std::string_view kHostPlatform = "linux";

// The login-item row's label on `platform`: each desktop names its own
// sign-in ("darwin", "linux"; any other platform is taken for Windows).
std::string AutostartLabel(const std::string& lang, std::string_view platform);

struct AccountOptions {
  std::string server_url;
  Clock* clock = nullptr;  // null: the system clock
  // The local state file; null: the user's own, named at the first load.
  std::shared_ptr<enroll::StateFile> state_file;
  // Names the default state file; empty: enroll::DefaultStateFile.
  std::function<Result<std::shared_ptr<enroll::StateFile>>()> default_state_file;
  // The client of the account requests; null: enroll's own (15-second limit).
  std::shared_ptr<enroll::HttpClient> http;
  // This computer's name and OS product for the sign-in; empty: the
  // system's host name and the host facts' OS product.
  std::function<std::string()> hostname;
  std::function<std::string()> os_product;
  // Opens the sign-in link when the window has no opener; empty: GIO.
  enroll::BrowserOpener open_browser;
  // How long a linking waits for the browser (the service's own limit may be
  // shorter).
  std::chrono::nanoseconds browser_wait = enroll::kMaxBrowserWait;
  // The login start; without it the row is never offered and nothing is
  // removed on an unlink.
  LoginStart login_start;
};

class Account {
 public:
  // A linking ends at the latest this long after it started.
  static constexpr std::chrono::seconds kLinkLimit{660};
  static constexpr std::chrono::seconds kQuestionLimit{120};
  static constexpr std::chrono::seconds kYesDelay{3};
  static constexpr std::chrono::seconds kUnlinkLimit{30};
  static constexpr std::chrono::seconds kRekeyLimit{15};
  static constexpr std::chrono::seconds kRemovalSendLimit{15};

  Account(AccountHost& host, AccountOptions options);
  // Cancels a running linking; the host joins its task.
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Ends a running linking (the controller quits).
  void Shutdown();

  // ---- Set by each connect ----
  // The key's signer of the new client; null when the host has no key.
  void SetEnroller(std::shared_ptr<hostkey::Enroller> enroller);
  // Loads the local state file once per process; later calls do nothing.
  void LoadLocalState();

  // ---- The row ----
  AccountView View();
  // The row's action ("rekey" or "unenroll"); "enroll" goes through the
  // two start buttons.
  Result<void> Action();

  // ---- Linking ----
  Result<void> EnrollOpenBrowser();
  Result<void> EnrollCopyLink();
  Result<void> CancelEnroll();
  // The sign-in link while the row offers to copy it.
  std::optional<std::string> EnrollLink();
  // Records that the shell put exactly `link` on the clipboard.
  bool MarkEnrollLinkCopied(const std::string& link);
  // Called (no lock held) when the link should be copied now, and when a
  // linking whose link was copied ends.
  void SetEnrollLinkReadyHook(std::function<void()> hook);
  void SetEnrollLinkEndHook(std::function<void()> hook);
  void SetEnrollBrowserOpener(enroll::BrowserOpener opener);
  Result<void> AnswerOwnerConfirm(bool yes);
  // The permanent-access card's sign-in: only into a running linking; else
  // refused with ErrPermanentSetupUnavailable and a step refusal.
  Result<void> StartPermanentLink(bool copy);
  // Records the refusal of a set-up step ("signin", "install", "join") with
  // the catalogue key of its text; it replaces any earlier one.
  void RefuseStep(const std::string& step, const std::string& key);
  // A consent request or session began: a running linking and an open
  // question end.
  void AbortEnrollIfBusy();

  // ---- Unlink and key replacement ----
  Result<void> Rekey();
  Result<void> Unenroll() { return UnenrollWith(true); }
  // Sends the queued removals of this service; true when none of this
  // service's is left unsent.
  bool FlushPendingUnenrolls();

  // ---- From the signaling client ----
  void OnComputerState(const void* client, const signaling::ComputerStatePayload& state);

  // ---- Owner changes ----
  // Receives the system notice of a custody change (title, text).
  void SetFirmNotifier(std::function<void(const std::string&, const std::string&)> notify);
  void DismissOwnerChange();

  // ---- The login-start row ----
  AutostartView Autostart();
  Result<void> SetAutostartOn(bool on);

  // ---- For the consent intake ----
  // True when `owner_id` is the personal account this computer was linked to
  // here (the service's claim that the operator owns it is then believed).
  bool LocalOwnerIs(const std::string& owner_id);

  // The result page in the host's language.
  std::string EnrollPage(enroll::PageResult result);

  // Waits until every queued change of the state file was written.
  void WaitForWrites() { writer_.Wait(); }

 private:
  struct Question {
    enroll::Owner owner;
    Clock::WallTime shown_at;
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<bool> answer;  // guarded by mu
    bool timed_out = false;      // guarded by mu
  };
  struct Refusal {
    std::string step, key;
  };
  // What the row is computed from, read from the host before the lock.
  struct Facts {
    bool quitting = false;
    bool busy = false;
    std::string lang;
    std::optional<AccountClient> client;
  };

  Facts ReadFacts();
  AccountView RowLocked(const Facts& f) const;
  AccountView OfflineRowLocked(const Facts& f, AccountView v) const;
  AccountView ViewLocked(const Facts& f) const;
  std::string NoteTextLocked(const std::string& lang) const;
  std::optional<enroll::Record> LocalRecordLocked() const;
  bool WaitingForBrowserLocked() const;
  void RefuseLocked(const std::string& key);

  Result<void> StartOrRefuseLocked(std::unique_lock<std::mutex>& lock, const Facts& f,
                                   bool copy_link);
  Result<void> StartLocked(std::unique_lock<std::mutex>& lock, const Facts& f);
  void OpenForFlow(std::uint64_t flow, const std::string& link);
  void RunLinking(Context ctx, enroll::Options options, std::uint64_t flow, const void* client);
  Result<bool> AskOwner(const Context& ctx, const enroll::Owner& owner);
  enroll::BrowserOpener OpenerLocked() const;

  Result<void> UnenrollWith(bool confirm);
  // (queued, error) as the unlink's step "sign and queue" answers.
  std::pair<bool, Result<void>> SignUnenroll(const Context& ctx,
                                             std::shared_ptr<hostkey::Enroller> enroller,
                                             const std::string& computer_id);

  void RecordComputerStateLocked(const AccountClient& client,
                                 const signaling::ComputerStatePayload& state);
  void PersistLocked(std::string what, enroll::StateChange change);
  void ApplyLocalStateLocked(const enroll::LocalState& state);
  std::string Origin() const;
  bool AutostartOfferedLocked(const Facts& f) const;
  struct Notice {
    std::string title, text;
  };
  std::optional<Notice> NoteFirmChangeLocked(FirmChange change,
                                             const std::optional<enroll::Record>& previous,
                                             const signaling::ComputerStatePayload& state,
                                             const std::string& lang);
  void SetOwnerChangeLocked(std::optional<enroll::OwnerChange> line);
  void OwnerChangeViewLocked(const std::string& lang, AccountView& row,
                             const std::string& computer_id) const;
  void RemoveAutostartOnUnlink(const std::string& reason);

  AccountHost& host_;
  Clock& clock_;
  const AccountOptions options_;

  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  std::shared_ptr<hostkey::Enroller> enroller_;
  bool busy_ = false;
  std::optional<Context> cancel_;  // the running linking's context
  std::string note_, note_owner_;
  enroll::BrowserOpener open_browser_;
  std::uint64_t flow_ = 0;
  std::string link_;
  bool link_copied_ = false;
  bool start_quiet_ = false;
  bool copy_on_link_ = false;
  std::function<void()> link_ready_, link_ended_;
  bool user_cancelled_ = false;
  std::optional<Refusal> refusal_;
  std::shared_ptr<Question> confirm_;
  bool same_key_refused_ = false;
  std::shared_ptr<enroll::StateFile> local_;
  bool local_loaded_ = false;
  std::optional<enroll::Record> record_;
  std::optional<enroll::LinkedOwner> linked_owner_;
  std::optional<enroll::OwnerChange> owner_change_;
  std::optional<enroll::BindOffer> bind_offer_;
  bool shut_down_ = false;
  bool autostart_failed_ = false;  // the last change from the window failed
  std::function<void(const std::string&, const std::string&)> firm_notify_;
  // ---- end of mu_ ----

  std::mutex flush_mu_;  // one flush of the removal queue at a time
  LocalWriter writer_;
};

std::string_view FirmChangeText(FirmChange change);
// The change from the local record as it was before the message.
FirmChange ClassifyFirmChange(const std::optional<enroll::Record>& previous,
                              const signaling::ComputerStatePayload& state);

// The owner badge and the custody transfer line of the consent dialog.
struct ConsentBadge {
  std::string badge, transfer;
};
ConsentBadge ConsentBadgeLines(const std::string& lang,
                               const std::optional<signaling::ConsentRequest>& request,
                               std::chrono::system_clock::time_point now,
                               std::optional<hostlabels::Zone> zone = std::nullopt);

// The display form of an owner, assignee or company name: format and
// control characters dropped, invalid UTF-8 replaced, at most 64 characters
// (a longer name keeps its first 20 and last 43 around "…").
std::string DisplayOwner(std::string_view name);
// The owner line: "Owner: …", or "<company> · <assignee>" for a company.
std::string OwnerLine(const std::string& lang, const std::string& owner_kind,
                      const std::string& owner_label, const std::string& firm_label);

}  // namespace qv::hostui
