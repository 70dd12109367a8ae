// What of the operator's identity the consent dialog may show. All of it
// comes from the service and is shown to a user who may be the target of a
// scam, so names are cleaned of invisible and control characters and refused
// when they look like contact data, carry many digits, have no letter or mix
// writing systems inside a word; e-mail addresses are kept only when they are
// plausible; the identity block keeps only strictly valid fields. Nothing here
// fails loudly: what does not pass is left out, and the dialog shows less.
//
// Pure functions over fixed Unicode tables (ICU's); safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::signaling {

// The reason words of CheckOperatorName.
inline constexpr std::string_view kNameEmpty = "empty";
inline constexpr std::string_view kNameContact = "contact";
inline constexpr std::string_view kNameDigits = "digits";
inline constexpr std::string_view kNameNoLetter = "no_letter";
inline constexpr std::string_view kNameMixedScript = "mixed_script";

// A name cleaned of white space runs (one U+0020 between words, none at the
// ends), invisible fillers, control, format, private-use and other
// unprintable or ignorable code points, marks with nothing to sit on and
// third marks in a row; cut to 64 code points. Possibly empty.
std::string SanitizeOperatorName(std::string_view name);

struct NameCheck {
  std::string name;         // the cleaned name when accepted, else empty
  std::string_view reason;  // empty when accepted, else one reason word
};

// The cleaned name, or a refusal with the first reason that applies:
// "empty", "contact" (an at-sign, "://", "www." or a domain-like letter, dot
// and two letters), "digits" (more than 2 in a row or 4 in all), "no_letter",
// "mixed_script" (a word mixing writing systems).
NameCheck CheckOperatorName(std::string_view name);

// The address unchanged when it is a plausible address (ASCII local part of
// the usual characters, a dotted host name of letters, digits and hyphens),
// else empty.
std::string SanitizeOperatorEmail(std::string_view email);

// The operator's identity fields of a connection request as the service
// sent them (operator_verified, operator_account_age_days, operator_country,
// operator_plan, operator_plan_paid, operator_name).
struct OperatorClaims {
  std::optional<bool> verified;  // absent: the request has no identity block
  std::optional<std::int64_t> account_age_days;
  std::string country;
  std::string plan;
  bool plan_paid = false;
  std::string name;
};

// The vetted identity block of a consent request.
struct ConsentIdentity {
  bool verified = false;
  std::optional<std::int64_t> account_age_days;  // 0..100000
  std::string country;                           // two capital letters, or empty
  std::string plan;                              // a plan word, or empty
  bool plan_paid = false;                        // only together with a plan
  std::string name;                              // as CheckOperatorName accepts it

  bool operator==(const ConsentIdentity&) const = default;
};

// None when the claims carry no verified flag at all (false still makes a
// block); otherwise each field taken only in strictly valid form.
std::optional<ConsentIdentity> ConsentIdentityFrom(const OperatorClaims& claims);

// {"verified", "accountAgeDays", "country", "plan", "planPaid", "name"}, in
// that order; all but "verified" omitted when empty (the age when absent).
json::Value ConsentIdentityJson(const ConsentIdentity& identity);

// The name the dialog shows: empty unless the identity is verified; a name
// of more than 40 code points becomes its first 39 (trailing blanks removed)
// and "…".
std::string OperatorDisplayName(const std::optional<ConsentIdentity>& identity);

// The firm fields of a consent request, shown when the operator connects
// through a computer that belongs to a firm.
struct FirmConsentFields {
  bool operator_is_owner = false;  // as the intake judged it; cleared on a firm's computer
  bool firm_computer = false;
  std::string firm_label;
  std::optional<std::chrono::system_clock::time_point> assigned_at;
  std::string assigned_by_label;
};

// What of a connection request the firm fields are read from (via,
// firm_label, assigned_at, assigned_by_label).
struct FirmClaims {
  std::string via;
  std::string firm_label;
  std::string assigned_at;
  std::string assigned_by_label;
};

// What of the last computer state the firm fields are read from.
struct ComputerOwnership {
  bool enrolled = false;
  std::string owner_kind;  // "firm" for a company owner
  std::string firm_label;
};

// Fills `fields` in place for a request through an enrolled computer
// ("via" "computer") that has a firm label or a firm owner: the computer is a
// firm's, its operator is never shown as its owner, the firm label is the
// request's cleaned one or else the computer state's, and an assignment time
// that parses as RFC 3339 is shown with who assigned it (a plausible address,
// else a cleaned name). Anything else leaves `fields` as it was.
void ApplyFirmConsentFields(FirmConsentFields& fields,
                            const std::optional<ComputerOwnership>& state,
                            const FirmClaims& request);

}  // namespace qv::signaling
