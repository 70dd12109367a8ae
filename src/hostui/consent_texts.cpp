#include "hostui/consent_texts.h"

#include <cstdint>

#include "foundation/i18n/i18n.h"
#include "signaling/identity_checks.h"

namespace qv::hostui {

namespace {

constexpr std::string_view kDot = " \u00b7 ";

}  // namespace

std::pair<std::string, std::string> ConsentOperatorLines(std::string_view lang,
                                                         const signaling::ConsentRequest* request) {
  if (request == nullptr) return {i18n::T(lang, "host.operator.unknown"), {}};
  const std::string email = signaling::SanitizeOperatorEmail(request->admin_email);
  std::string line = email.empty() ? i18n::T(lang, "host.operator.unknown") : email;
  std::string note;
  const auto& id = request->identity;
  if (id && id->verified && !id->name.empty() && !email.empty()) {
    note = i18n::T(lang, "host.consent.nameSelfEnteredLine",
                   {{"name", signaling::OperatorDisplayName(id)}});
  }
  return {std::move(line), std::move(note)};
}

std::vector<std::string> ConsentIdentityLines(std::string_view lang,
                                              const signaling::ConsentRequest* request) {
  if (request == nullptr || !request->identity) return {};
  const signaling::ConsentIdentity& id = *request->identity;
  std::string first =
      i18n::T(lang, id.verified ? "host.consent.emailVerified" : "host.consent.emailNotVerified");
  first += kDot;
  if (!id.account_age_days) {
    first += i18n::T(lang, "host.consent.accountAgeUnknown");
  } else if (*id.account_age_days == 0) {
    first += i18n::T(lang, "host.consent.accountAgeToday");
  } else {
    first += i18n::TN(lang, "host.consent.accountAge", *id.account_age_days);
  }
  std::string second = id.country.empty()
                           ? i18n::T(lang, "host.consent.countryUnknown")
                           : i18n::T(lang, "host.consent.country", {{"country", id.country}});
  if (id.plan == "free" && !id.plan_paid) {
    second += kDot;
    second += i18n::T(lang, "host.consent.planFree");
  } else if (!id.plan.empty() && id.plan_paid) {
    second += kDot;
    second += i18n::T(lang, "host.consent.planPaid");
  }
  return {std::move(first), std::move(second)};
}

std::pair<std::string, bool> ConsentApproveLabel(std::string_view lang,
                                                 std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) {
    return {i18n::T(lang, "host.consent.approve"), true};
  }
  // A started second counts as a whole one: 2.1 s reads 3.
  const std::int64_t seconds = (wait.count() + 999'999'999) / 1'000'000'000;
  return {i18n::T(lang, "host.consent.approveWait", {{"seconds", std::to_string(seconds)}}), false};
}

std::string FraudConsentOperator(std::string_view lang, const signaling::ConsentRequest& request) {
  if (request.admin_email.empty()) return i18n::T(lang, "host.operator.unknown");
  return request.admin_email;
}

}  // namespace qv::hostui
