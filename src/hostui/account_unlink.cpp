// Ending a link from this computer: the unlink with its signed removal
// queue, the queue's delivery, and the key replacement after a key conflict.
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/account.h"
#include "identity/enroll/api.h"
#include "identity/hostkey/origin.h"
#include "identity/hostkey/statements.h"

namespace qv::hostui {
namespace {

// The key storage's refusal of a user other than the one who linked; never
// returned on this platform, compared all the same.
constexpr std::string_view kNotTheLinkingUser =
    "hostkey: not the Windows user who linked this computer";

bool NotTheLinkingUser(const Error& e) {
  if (e.Text() == kNotTheLinkingUser) return true;
  for (const auto& c : e.Causes()) {
    if (NotTheLinkingUser(c)) return true;
  }
  return false;
}

}  // namespace

Result<void> Account::Rekey() {
  const Facts f = ReadFacts();
  std::shared_ptr<hostkey::Enroller> enroller;
  {
    std::lock_guard lock(mu_);
    refusal_.reset();
    const AccountView v = ViewLocked(f);
    if (v.action != "rekey" || !v.action_enabled || !enroller_ || busy_) {
      return Fail(ErrAccountActionNotAvailable());
    }
    // A company join would wait for the access window's leave page; this
    // platform never joins a company.
    busy_ = true;
    enroller = enroller_;
  }
  Context ctx = WithTimeout(Context::Background(), clock_, kRekeyLimit);
  auto replaced = enroller->Unenroll(ctx);
  ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (!replaced) {
      note_ = NotTheLinkingUser(replaced.error()) ? "host.account.unlinkNotOwner"
                                                  : "host.account.failed";
      note_owner_.clear();
    } else {
      same_key_refused_ = false;
    }
  }
  if (!replaced) {
    log::Printf("[ENROLL] key replacement failed: %v", replaced.error());
    host_.Changed();
    return Fail(replaced.error());
  }
  log::Print(
      "[ENROLL] key replaced after a key conflict; reconnecting, the sign-in waits for [Open "
      "browser]");
  host_.Reconnect();
  host_.Changed();
  return {};
}

Result<void> Account::UnenrollWith(bool confirm) {
  const Facts f = ReadFacts();
  std::shared_ptr<hostkey::Enroller> enroller;
  std::string owner_label, computer_id;
  AccountView v;
  {
    std::lock_guard lock(mu_);
    refusal_.reset();
    v = ViewLocked(f);
    enroller = enroller_;
    if (f.client && f.client->state && f.client->state->enrolled &&
        !f.client->state->computer_id.empty()) {
      owner_label = f.client->state->owner_label;
      computer_id = f.client->state->computer_id;
    } else if (const auto rec = LocalRecordLocked()) {
      owner_label = rec->owner_label;
      computer_id = rec->computer_id;
    }
  }
  if (v.action != "unenroll" || !v.action_enabled || !enroller) {
    return Fail(ErrAccountActionNotAvailable());
  }
  // A computer joined to a company leaves it in the access window first;
  // this platform never joins one.
  if (confirm) {
    if (auto effects = host_.WindowEffects()) {
      const bool yes = effects->Confirm(
          i18n::T(f.lang, "host.account.unlinkTitle"),
          i18n::T(f.lang, "host.account.unlinkConfirm", {{"owner", DisplayOwner(owner_label)}}),
          true);
      if (!yes) return {};
    }
  }
  const bool busy_now = host_.SessionBusy();
  {
    std::lock_guard lock(mu_);
    if (busy_now || busy_) return Fail(ErrAccountActionNotAvailable());
    busy_ = true;
  }
  Context ctx = WithTimeout(Context::Background(), clock_, kUnlinkLimit);
  auto [queued, done] = SignUnenroll(ctx, enroller, computer_id);
  ctx.Cancel();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    note_owner_.clear();
    if (done) {
      note_ = "host.account.unlinked";
      note_owner_ = owner_label;
    } else if (Is(done.error(), ErrRemovalNotSaved())) {
      note_ = "host.account.unlinkNotSaved";
    } else if (NotTheLinkingUser(done.error())) {
      note_ = "host.account.unlinkNotOwner";
    } else {
      // Not the linking's "could not be linked": this was an unlink.
      note_ = "host.account.unlinkError";
    }
  }
  if (!done) {
    log::Printf("[ENROLL] local unenroll failed: %v", done.error());
    host_.Changed();
    return Fail(done.error());
  }
  log::Printf("[ENROLL] unlinked locally (removal queued: %t); reconnecting with a new key",
              queued);
  RemoveAutostartOnUnlink("unlinked on this computer");
  host_.Reconnect();
  if (queued) {
    host_.Spawn([this](std::stop_token) {
      if (!FlushPendingUnenrolls()) {
        std::lock_guard lock(mu_);
        if (note_ == "host.account.unlinked") {
          note_ = "host.account.unlinkQueued";
          note_owner_.clear();
        }
      }
      host_.Changed();
    });
  }
  host_.Changed();
  return {};
}

std::pair<bool, Result<void>> Account::SignUnenroll(const Context& ctx,
                                                    std::shared_ptr<hostkey::Enroller> enroller,
                                                    const std::string& computer_id) {
  auto* unenroller = dynamic_cast<hostkey::Unenroller*>(enroller.get());
  const std::string origin = Origin();
  if (computer_id.empty() || unenroller == nullptr || origin.empty()) {
    // Nothing the service could be told: only the key is replaced; the
    // record follows the service's next computer state.
    return {false, enroller->Unenroll(ctx)};
  }
  auto nonce = hostkey::NewNonce();
  if (!nonce) return {false, Fail(nonce.error())};
  hostkey::Unenroll statement;
  statement.origin = origin;
  statement.computer_id = computer_id;
  statement.ts =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  statement.nonce = *nonce;
  auto signed_removal = unenroller->SignUnenroll(ctx, statement);
  if (!signed_removal) return {false, Fail(signed_removal.error())};
  const enroll::PendingUnenroll removal = enroll::NewPendingUnenroll(statement, *signed_removal);

  std::shared_ptr<enroll::StateFile> file;
  {
    std::lock_guard lock(mu_);
    file = local_;
  }
  // What the queueing took out of the file, to put back should the key
  // stay: an unlink that fails leaves the account as it was.
  struct Before {
    std::optional<enroll::Record> enrollment;
    std::optional<enroll::LinkedOwner> linked_owner;
  };
  auto before = std::make_shared<Before>();
  bool queued = false;
  if (file) {
    auto written = writer_.Write(file, [removal, before](enroll::LocalState& s) {
      before->enrollment = s.enrollment;
      before->linked_owner = s.linked_owner;
      s.enrollment.reset();
      s.linked_owner.reset();
      s.pending.push_back(removal);
    });
    if (written) {
      queued = true;
    } else {
      log::Printf("[ENROLL] removal not queued: %v", written.error());
    }
  }
  if (!queued) {
    Context send = WithTimeout(ctx, clock_, kRemovalSendLimit);
    auto sent = enroll::SendUnenroll(send, options_.http, options_.server_url, removal);
    send.Cancel();
    if (!sent) {
      log::Printf("[ENROLL] removal neither queued nor delivered, key kept: %v", sent.error());
      return {false, Fail(ErrRemovalNotSaved())};
    }
    log::Printf("[ENROLL] queued removal of %s delivered (not queued)", computer_id);
  }

  auto replaced = enroller->Unenroll(ctx);
  if (!replaced) {
    if (queued) {
      // The key stays, so its link stays too: the removal is taken back
      // before it reaches the service, and the record returns.
      auto undone = writer_.Write(file, [removal, before](enroll::LocalState& s) {
        std::erase_if(s.pending,
                      [&](const enroll::PendingUnenroll& p) { return p.nonce == removal.nonce; });
        if (!s.enrollment) s.enrollment = before->enrollment;
        if (!s.linked_owner) s.linked_owner = before->linked_owner;
      });
      if (!undone) log::Printf("[ENROLL] queued removal not taken back: %v", undone.error());
    }
    return {false, Fail(replaced.error())};
  }
  {
    std::lock_guard lock(mu_);
    record_.reset();
    linked_owner_.reset();
  }
  return {queued, Result<void>()};
}

bool Account::FlushPendingUnenrolls() {
  std::lock_guard flush(flush_mu_);
  std::shared_ptr<enroll::StateFile> file;
  {
    std::lock_guard lock(mu_);
    file = local_;
  }
  if (!file) return true;
  const std::string origin = Origin();
  const enroll::LocalState state = file->Load();
  for (const auto& entry : state.pending) {
    if (entry.origin != origin) continue;
    Context ctx = WithTimeout(Context::Background(), clock_, kRemovalSendLimit);
    auto sent = enroll::SendUnenroll(ctx, options_.http, options_.server_url, entry);
    ctx.Cancel();
    if (!sent && !enroll::Permanent(sent.error())) {
      log::Printf("[ENROLL] queued removal of %s not delivered yet: %v", entry.computer_id,
                  sent.error());
      return false;
    }
    if (!sent) {
      log::Printf("[ENROLL] queued removal of %s refused, dropped: %v", entry.computer_id,
                  sent.error());
    } else {
      log::Printf("[ENROLL] queued removal of %s delivered", entry.computer_id);
    }
    auto written = writer_.Write(file, [nonce = entry.nonce](enroll::LocalState& s) {
      std::erase_if(s.pending, [&](const enroll::PendingUnenroll& p) { return p.nonce == nonce; });
    });
    if (!written) {
      log::Printf("[ENROLL] removal queue not saved: %v", written.error());
      return false;
    }
  }
  return true;
}

}  // namespace qv::hostui
