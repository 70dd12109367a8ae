// Company custody: what a computer-state message changed about who holds
// the computer, the system notice that tells the user, the owner-change line
// of the account row, and the consent dialog's owner badge.
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "foundation/i18n/i18n.h"
#include "hostui/account.h"
#include "hostui/hostlabels/hostlabels.h"

namespace qv::hostui {
namespace {

constexpr std::string_view kProductName = "Zelmiranth";

std::string Assignee(const std::string& lang, const std::string& label) {
  std::string shown = DisplayOwner(label);
  return shown.empty() ? i18n::T(lang, "host.account.firmUnassigned") : shown;
}

}  // namespace

std::string_view FirmChangeText(FirmChange change) {
  switch (change) {
    case FirmChange::kAdded:
      return "added";
    case FirmChange::kTransferred:
      return "transferred";
    case FirmChange::kReturned:
      return "returned";
    case FirmChange::kClosed:
      return "closed";
    default:
      return "none";
  }
}

FirmChange ClassifyFirmChange(const std::optional<enroll::Record>& previous,
                              const signaling::ComputerStatePayload& state) {
  if (state.reason == "removed") {
    return state.removed_by == "firm_closed" && previous ? FirmChange::kClosed : FirmChange::kNone;
  }
  if (!state.enrolled || state.computer_id.empty() || !previous ||
      previous->computer_id != state.computer_id) {
    return FirmChange::kNone;
  }
  const bool was_firm = previous->owner_kind == "firm";
  const bool is_firm = state.owner_kind == "firm";
  if (!was_firm && !is_firm) return FirmChange::kNone;
  bool changed = false;
  if (previous->owner_epoch > 0 && state.owner_epoch > 0) {
    changed = previous->owner_epoch != state.owner_epoch;
  } else {
    changed = previous->owner_kind != state.owner_kind || previous->owner_id != state.owner_id;
  }
  if (!changed) return FirmChange::kNone;
  if (!was_firm) return FirmChange::kAdded;
  return is_firm ? FirmChange::kTransferred : FirmChange::kReturned;
}

std::optional<Account::Notice> Account::NoteFirmChangeLocked(
    FirmChange change, const std::optional<enroll::Record>& previous,
    const signaling::ComputerStatePayload& state, const std::string& lang) {
  if (change == FirmChange::kNone) return std::nullopt;
  const auto labels = hostlabels::For(lang);
  Notice n;
  switch (change) {
    case FirmChange::kAdded:
      n.title = labels.FirmTitle(DisplayOwner(state.firm_label));
      n.text = i18n::T(lang, "host.firm.notifyAdded");
      break;
    case FirmChange::kTransferred:
      n.title = labels.FirmTitle(DisplayOwner(state.firm_label));
      n.text = i18n::T(lang, "host.firm.notifyTransferred",
                       {{"owner", Assignee(lang, state.owner_label)}});
      break;
    case FirmChange::kReturned:
      n.title = std::string(kProductName);
      n.text = i18n::T(lang, "host.firm.notifyReturned");
      break;
    default:
      n.title = previous && previous->owner_kind == "firm"
                    ? labels.FirmTitle(DisplayOwner(previous->firm_label))
                    : std::string(kProductName);
      n.text = i18n::T(lang, "host.firm.notifyClosed");
      break;
  }
  log::Printf("[FIRM] custody change %s (epoch %d -> %d, kind %q -> %q); notification %q: %q",
              FirmChangeText(change), previous ? previous->owner_epoch : 0, state.owner_epoch,
              previous ? previous->owner_kind : std::string(), state.owner_kind, n.title, n.text);
  if (change != FirmChange::kClosed) {
    enroll::OwnerChange line;
    line.origin = Origin();
    line.computer_id = state.computer_id;
    line.epoch = state.owner_epoch;
    auto assigned = ParseRFC3339(state.assigned_at);
    const auto at = assigned && change != FirmChange::kReturned ? *assigned : clock_.Now();
    line.at = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at));
    if (change != FirmChange::kReturned) line.by = state.assigned_by_label;
    SetOwnerChangeLocked(std::move(line));
  }
  return n;
}

void Account::SetOwnerChangeLocked(std::optional<enroll::OwnerChange> line) {
  owner_change_ = line;
  PersistLocked("[FIRM] owner change line",
                [line](enroll::LocalState& s) { s.owner_change = line; });
}

void Account::OwnerChangeViewLocked(const std::string& lang, AccountView& row,
                                    const std::string& computer_id) const {
  if (!owner_change_ || computer_id.empty() || owner_change_->computer_id != computer_id) return;
  if (owner_change_->origin != Origin()) return;
  auto at = ParseRFC3339(owner_change_->at);
  if (!at) return;
  const std::string date = hostlabels::For(lang).FormatDayTime(*at);
  const std::string by = DisplayOwner(owner_change_->by);
  row.owner_change = by.empty()
                         ? i18n::T(lang, "host.account.ownerChangedNoActor", {{"date", date}})
                         : i18n::T(lang, "host.account.ownerChanged", {{"date", date}, {"by", by}});
  row.owner_change_dismiss = i18n::T(lang, "host.account.ownerChangedDismiss");
}

void Account::SetFirmNotifier(std::function<void(const std::string&, const std::string&)> notify) {
  std::lock_guard lock(mu_);
  firm_notify_ = std::move(notify);
}

void Account::DismissOwnerChange() {
  {
    std::lock_guard lock(mu_);
    if (!owner_change_) return;
    log::Print("[FIRM] owner change line dismissed");
    SetOwnerChangeLocked(std::nullopt);
  }
  host_.Changed();
}

ConsentBadge ConsentBadgeLines(const std::string& lang,
                               const std::optional<signaling::ConsentRequest>& request,
                               std::chrono::system_clock::time_point now,
                               std::optional<hostlabels::Zone> zone) {
  ConsentBadge out;
  if (!request) return out;
  const auto labels = hostlabels::For(lang);
  if (request->firm_computer) {
    out.badge = i18n::T(lang, "host.consent.firmBadge",
                        {{"firm", labels.FirmTitle(DisplayOwner(request->firm_label))}});
    const auto at = request->assigned_at;
    if (!at || *at == std::chrono::system_clock::time_point{} ||
        *at <= now - std::chrono::days(7) || *at > now + std::chrono::hours(1)) {
      return out;
    }
    const std::string date = labels.FormatDayTime(*at, zone);
    const std::string admin = DisplayOwner(request->assigned_by_label);
    out.transfer =
        admin.empty()
            ? i18n::T(lang, "host.consent.firmTransferNoActor", {{"date", date}})
            : i18n::T(lang, "host.consent.firmTransfer", {{"date", date}, {"admin", admin}});
    return out;
  }
  if (request->operator_is_owner) out.badge = i18n::T(lang, "host.consent.ownerBadge");
  return out;
}

}  // namespace qv::hostui
