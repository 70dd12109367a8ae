// The account row, the owner line and the local account state. The linking
// is in account_link.cpp, the unlink and key replacement in
// account_unlink.cpp.
#include "hostui/account.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/enroll_page.h"
#include "hostui/hostlabels/hostlabels.h"
#include "identity/hostkey/origin.h"

namespace qv::hostui {

const Error& ErrAccountActionNotAvailable() {
  static const Error e = Error::New("hostui: account action not available");
  return e;
}
const Error& ErrRemovalNotSaved() {
  static const Error e = Error::New("hostui: the removal could not be saved or sent");
  return e;
}
const Error& ErrJoinedToCompany() {
  static const Error e = Error::New("hostui: the computer is joined to a company");
  return e;
}

namespace {

std::string CatalogueLanguage(const std::string& code) {
  for (const auto& lang : i18n::Languages()) {
    if (lang.code == code) return code;
  }
  return "ru";
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A removal the service could never accept: its key or signature is not
// standard base64, or it names no algorithm, computer or nonce.
bool Malformed(const enroll::PendingUnenroll& p) {
  if (p.alg.empty() || p.computer_id.empty() || p.nonce.empty()) return true;
  auto key = Base64StdDecode(p.public_key);
  auto sig = Base64StdDecode(p.signature);
  return !key || key->empty() || !sig || sig->empty();
}

}  // namespace

std::string DisplayOwner(std::string_view name) {
  std::vector<UChar32> kept;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (u_charType(c) == U_FORMAT_CHAR) continue;
    kept.push_back(c);
  }
  const auto encode = [](std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, err);
    if (!err) out.append(buf, static_cast<std::size_t>(len));
  };
  std::string out;
  if (kept.size() <= 64) {
    for (UChar32 c : kept) encode(out, c);
    return out;
  }
  for (std::size_t k = 0; k < 20; ++k) encode(out, kept[k]);
  out += "…";
  for (std::size_t k = kept.size() - 43; k < kept.size(); ++k) encode(out, kept[k]);
  return out;
}

std::string OwnerLine(const std::string& lang, const std::string& owner_kind,
                      const std::string& owner_label, const std::string& firm_label) {
  if (owner_kind == "firm") {
    std::string assignee = DisplayOwner(owner_label);
    if (assignee.empty()) assignee = i18n::T(lang, "host.account.firmUnassigned");
    return i18n::T(
        lang, "host.account.firmOwner",
        {{"firm", hostlabels::For(lang).FirmTitle(DisplayOwner(firm_label))}, {"owner", assignee}});
  }
  return i18n::T(lang, "host.account.owner", {{"owner", DisplayOwner(owner_label)}});
}

Account::Account(AccountHost& host, AccountOptions options)
    : host_(host),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      options_(std::move(options)) {
  local_ = options_.state_file;
}

Account::~Account() { Shutdown(); }

void Account::Shutdown() {
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel->Cancel();
}

std::string Account::Origin() const {
  auto origin = hostkey::Origin(options_.server_url);
  return origin ? *origin : std::string();
}

void Account::SetEnroller(std::shared_ptr<hostkey::Enroller> enroller) {
  std::lock_guard lock(mu_);
  enroller_ = std::move(enroller);
}

std::string Account::EnrollPage(enroll::PageResult result) {
  return RenderEnrollPage(host_.Language(), result);
}

// ---- Local state ------------------------------------------------------------

void Account::LoadLocalState() {
  std::shared_ptr<enroll::StateFile> file;
  {
    std::lock_guard lock(mu_);
    if (local_loaded_) return;
    file = local_;
  }
  if (!file) {
    auto named =
        options_.default_state_file ? options_.default_state_file() : enroll::DefaultStateFile();
    if (!named) {
      log::Printf("[ENROLL] no local state file: %v", named.error());
      std::lock_guard lock(mu_);
      local_loaded_ = true;
      return;
    }
    file = *named;
  }
  // A file this build cannot read would be replaced by the next write, and
  // with it any removal still queued: it goes aside first, kept for a person
  // to look at, and the host starts unlinked.
  auto aside = file->KeepAsideUnreadable();
  if (!aside) {
    log::Printf("[ENROLL] the local state file is unreadable and could not be kept aside: %v",
                aside.error());
  } else if (*aside) {
    log::Printf("[ENROLL] the local state file is unreadable; kept aside as %s, starting unlinked",
                (*aside)->native());
  }
  const enroll::LocalState state = file->Load();
  std::lock_guard lock(mu_);
  if (local_loaded_ || (local_ && local_ != file)) return;
  local_ = file;
  local_loaded_ = true;
  ApplyLocalStateLocked(state);
}

void Account::ApplyLocalStateLocked(const enroll::LocalState& state) {
  record_ = state.enrollment;
  owner_change_ = state.owner_change;
  bind_offer_ = state.bind_offer;
  linked_owner_ = state.linked_owner;

  // Removals meant for another service would wait for it for ever (and fill
  // the queue's 16 places); removals the service could never accept are
  // dropped as well.
  const std::string origin = Origin();
  std::vector<std::string> drop;
  for (const auto& p : state.pending) {
    if (p.origin != origin || Malformed(p)) drop.push_back(p.nonce);
  }
  if (!drop.empty()) {
    log::Printf("[ENROLL] removal queue: %d entries for another service or malformed, dropped",
                static_cast<int>(drop.size()));
    PersistLocked("[ENROLL] removal queue", [origin](enroll::LocalState& s) {
      std::erase_if(s.pending, [&](const enroll::PendingUnenroll& p) {
        return p.origin != origin || Malformed(p);
      });
    });
  }

  if (!state.linked_owner_checked) {
    std::optional<enroll::LinkedOwner> derived;
    if (!state.linked_owner && state.enrollment && !state.enrollment->origin.empty() &&
        !state.enrollment->computer_id.empty() && !state.enrollment->owner_id.empty() &&
        state.enrollment->owner_kind == "user") {
      derived = enroll::LinkedOwner{.origin = state.enrollment->origin,
                                    .computer_id = state.enrollment->computer_id,
                                    .owner_id = state.enrollment->owner_id};
      linked_owner_ = derived;
    }
    PersistLocked("[ENROLL] linked owner migration", [derived](enroll::LocalState& s) {
      if (s.linked_owner_checked) return;
      s.linked_owner_checked = true;
      if (derived && !s.linked_owner) s.linked_owner = derived;
    });
  }
}

void Account::PersistLocked(std::string what, enroll::StateChange change) {
  if (!local_) return;
  writer_.Add(local_, std::move(change), std::move(what));
}

std::optional<enroll::Record> Account::LocalRecordLocked() const {
  if (!record_ || record_->computer_id.empty()) return std::nullopt;
  const std::string origin = Origin();
  if (origin.empty() || record_->origin != origin) return std::nullopt;
  return record_;
}

bool Account::LocalOwnerIs(const std::string& owner_id) {
  std::lock_guard lock(mu_);
  const auto rec = LocalRecordLocked();
  if (!rec || rec->owner_kind != "user" || !linked_owner_) return false;
  if (linked_owner_->origin != rec->origin || linked_owner_->computer_id != rec->computer_id) {
    return false;
  }
  return !owner_id.empty() && owner_id == linked_owner_->owner_id;
}

void Account::RecordComputerStateLocked(const AccountClient& client,
                                        const signaling::ComputerStatePayload& state) {
  if (!local_) return;
  const std::string origin = Origin();
  const auto previous = LocalRecordLocked();
  std::optional<enroll::Record> next;
  if (state.enrolled && !state.computer_id.empty() && !origin.empty()) {
    next = enroll::Record{.origin = origin,
                          .kfp = client.proven_kfp,
                          .computer_id = state.computer_id,
                          .owner_label = state.owner_label,
                          .owner_kind = state.owner_kind,
                          .owner_id = state.owner_id,
                          .firm_label = state.owner_kind == "firm" ? state.firm_label : "",
                          .owner_epoch = state.owner_epoch};
    if (previous && *previous == *next) return;
  } else if (state.reason == "removed") {
    if (!previous) return;
  } else if (state.reason.empty() && previous) {
    // An installed copy would keep a record of another key for the key
    // move; this platform has no installed copy.
  } else {
    return;
  }
  PersistLocked("[ENROLL] local record", [next](enroll::LocalState& s) {
    s.enrollment = next;
    if (!next) s.linked_owner.reset();
  });
  record_ = next;
  if (!next) linked_owner_.reset();
}

// ---- The row ----------------------------------------------------------------

Account::Facts Account::ReadFacts() {
  Facts f;
  f.quitting = host_.Quitting();
  f.busy = host_.SessionBusy();
  f.lang = CatalogueLanguage(host_.Language());
  f.client = host_.CurrentAccountClient();
  return f;
}

std::string Account::NoteTextLocked(const std::string& lang) const {
  if (note_.empty()) return {};
  return i18n::T(lang, note_, {{"owner", DisplayOwner(note_owner_)}});
}

bool Account::WaitingForBrowserLocked() const { return busy_ && cancel_ && !confirm_; }

AccountView Account::OfflineRowLocked(const Facts& f, AccountView v) const {
  if (const auto rec = LocalRecordLocked()) {
    v.line = OwnerLine(f.lang, rec->owner_kind, rec->owner_label, rec->firm_label);
    OwnerChangeViewLocked(f.lang, v, rec->computer_id);
    v.action = "unenroll";
    v.action_label = i18n::T(f.lang, "host.account.unlink");
    v.action_enabled =
        dynamic_cast<hostkey::Unenroller*>(enroller_.get()) != nullptr && !f.busy && !busy_;
    return v;
  }
  if (v.note.empty()) return AccountView{};
  v.line = i18n::T(f.lang, "host.account.notLinked");
  return v;
}

AccountView Account::RowLocked(const Facts& f) const {
  if (f.quitting) return AccountView{};
  AccountView v;
  v.visible = true;
  v.note = NoteTextLocked(f.lang);
  if (!v.note.empty()) v.note_key = note_;
  if (!f.client || !f.client->state) return OfflineRowLocked(f, v);
  const auto& st = *f.client->state;
  const bool loopback = Contains(f.client->enroll_modes, "loopback");
  const bool can_act = !f.busy && !busy_;
  if (confirm_ && !st.enrolled) {
    v.line = i18n::T(f.lang, "host.account.notLinked");
    const auto& owner = confirm_->owner;
    const std::string who = DisplayOwner(owner.label);
    AccountConfirmView c;
    c.question = i18n::T(f.lang, "host.account.confirmQuestion", {{"owner", who}});
    c.lead = i18n::T(f.lang, "host.account.confirmLead");
    c.email = who;
    c.is_yours = i18n::T(f.lang, "host.account.confirmIsYours");
    c.yes_label = i18n::T(f.lang, "host.account.confirmYes");
    c.no_label = i18n::T(f.lang, "host.account.confirmNo");
    if (owner.scam_warning) c.scam = i18n::T(f.lang, "host.account.confirmScam");
    if (owner.since) {
      const std::time_t t = std::chrono::system_clock::to_time_t(*owner.since);
      std::tm tm{};
      localtime_r(&t, &tm);
      c.since = i18n::T(
          f.lang, "host.account.confirmSince",
          {{"date", Sprintf("%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900)}});
    }
    c.yes_enabled = !f.busy && clock_.Now() - confirm_->shown_at >= kYesDelay;
    v.confirm = std::move(c);
    return v;
  }
  if (st.reason == "key_conflict" && enroller_) {
    v.line = i18n::T(f.lang, "host.account.keyConflict");
    v.action = "rekey";
    v.action_label = i18n::T(f.lang, "host.account.rekey");
    v.action_enabled = can_act;
    return v;
  }
  if (st.enrolled) {
    v.line = OwnerLine(f.lang, st.owner_kind, st.owner_label, st.firm_label);
    OwnerChangeViewLocked(f.lang, v, st.computer_id);
    v.action = "unenroll";
    v.action_label = i18n::T(f.lang, "host.account.unlink");
    v.action_enabled = can_act && enroller_ != nullptr;
    return v;
  }
  if (st.reason == "removed" && enroller_ && loopback) {
    v.line = i18n::T(f.lang, "host.account.notLinked");
    v.action_label = i18n::T(f.lang, "host.account.relink");
    v.action_enabled = can_act;
    v.action = st.removed_by == "owner" && !same_key_refused_ ? "enroll" : "rekey";
    return v;
  }
  if (loopback && enroller_) {
    v.line = i18n::T(f.lang, "host.account.notLinked");
    v.action = "enroll";
    v.action_label = i18n::T(f.lang, "host.account.link");
    v.action_enabled = can_act;
    if (f.busy) {
      v.note_key = "host.account.duringSession";
      v.note = i18n::T(f.lang, v.note_key);
    } else if (busy_) {
      v.note_key = "host.account.waitingBrowser";
      v.note = i18n::T(f.lang, v.note_key);
    }
    return v;
  }
  if (v.note.empty()) return AccountView{};
  v.line = i18n::T(f.lang, "host.account.notLinked");
  return v;
}

AccountView Account::ViewLocked(const Facts& f) const {
  AccountView v = RowLocked(f);
  if (WaitingForBrowserLocked() && v.visible && !v.confirm && v.action == "enroll" && !f.busy) {
    v.cancel_link = i18n::T(f.lang, "host.action.cancel");
    v.waiting = true;
    v.link_copied = link_copied_;
    if (!link_.empty()) {
      v.copy_link = i18n::T(f.lang, "host.account.copyLink");
      v.copy_link_hint = i18n::T(f.lang, "host.account.copyLinkHint");
      v.copy_link_note =
          i18n::T(f.lang, link_copied_ ? "host.account.linkCopied" : "host.account.copyLinkNote");
    }
  }
  if (refusal_ && refusal_->step == "signin" && v.visible && !v.confirm) {
    v.refusal = true;
    v.outcome = v.note;
    v.outcome_key = v.note_key;
    v.note_key = refusal_->key;
    v.note = i18n::T(f.lang, refusal_->key);
  }
  return v;
}

AccountView Account::View() {
  const Facts f = ReadFacts();
  std::lock_guard lock(mu_);
  return ViewLocked(f);
}

Result<void> Account::Action() {
  const AccountView v = View();
  if (v.action == "rekey") return Rekey();
  if (v.action == "unenroll") return UnenrollWith(true);
  return Fail(ErrAccountActionNotAvailable());
}

// ---- Computer state -----------------------------------------------------------

namespace {

struct RemovalNote {
  std::string key, owner;
};

RemovalNote RemovalNoteFor(const std::string& removed_by,
                           const std::optional<enroll::Record>& record) {
  if (removed_by == "admin") return {"host.account.removedByAdmin", ""};
  if (removed_by == "owner" && record && !record->owner_label.empty()) {
    return {"host.account.unlinked", record->owner_label};
  }
  if (removed_by == "reenroll") return {"host.account.reenrollRequired", ""};
  if (removed_by == "firm_admin") return {"host.account.removedFirmAdmin", ""};
  if (removed_by == "firm_closed") return {"host.account.removedFirmClosed", ""};
  if (removed_by == "owner_blocked") return {"host.account.removedBlocked", ""};
  return {"host.account.removed", ""};
}

bool IsRemovalNote(const std::string& key) {
  return key == "host.account.removed" || key == "host.account.removedBlocked" ||
         key == "host.account.removedByAdmin" || key == "host.account.reenrollRequired" ||
         key == "host.account.removedFirmAdmin" || key == "host.account.removedFirmClosed";
}

}  // namespace

void Account::OnComputerState(const void* client, const signaling::ComputerStatePayload& state) {
  const auto current = host_.CurrentAccountClient();
  if (!current || current->id != client || client == nullptr) return;
  const std::string lang = CatalogueLanguage(host_.Language());
  std::optional<Notice> notice;
  std::function<void(const std::string&, const std::string&)> notify;
  {
    std::lock_guard lock(mu_);
    const auto previous = LocalRecordLocked();
    const FirmChange change = ClassifyFirmChange(previous, state);
    refusal_.reset();
    if (state.reason == "removed") {
      const RemovalNote n = RemovalNoteFor(state.removed_by, previous);
      note_ = n.key;
      note_owner_ = n.owner;
      log::Printf("[ENROLL] computer removed (by %q); the row says %s", state.removed_by, n.key);
      if (owner_change_) SetOwnerChangeLocked(std::nullopt);
    } else if (state.enrolled && IsRemovalNote(note_)) {
      note_.clear();
      note_owner_.clear();
    }
    if (state.enrolled) same_key_refused_ = false;
    RecordComputerStateLocked(*current, state);
    notice = NoteFirmChangeLocked(change, previous, state, lang);
    notify = firm_notify_;
  }
  if (notice && notify) notify(notice->title, notice->text);
  if (state.reason == "removed") {
    RemoveAutostartOnUnlink("removed by " +
                            (state.removed_by.empty() ? std::string("unknown") : state.removed_by));
  }
  host_.Changed();
  host_.Spawn([this](std::stop_token) { FlushPendingUnenrolls(); });
}

}  // namespace qv::hostui
