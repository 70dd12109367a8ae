// The composite texts of the consent view: the operator lines, the identity
// lines and the approve button's label. Pure functions of their arguments;
// `lang` is the window's language code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signaling/consent.h"

namespace qv::hostui {

// The operator line (the cleaned address, or the unknown-operator text) and
// the note with the name a verified operator entered (empty otherwise).
std::pair<std::string, std::string> ConsentOperatorLines(std::string_view lang,
                                                         const signaling::ConsentRequest* request);

// No lines without an identity; otherwise two: verification and account
// age, then country and plan.
std::vector<std::string> ConsentIdentityLines(std::string_view lang,
                                              const signaling::ConsentRequest* request);

// The approve label for the time left of the approve delay (a started
// second counts whole) and whether the button is enabled.
std::pair<std::string, bool> ConsentApproveLabel(std::string_view lang,
                                                 std::chrono::nanoseconds wait);

// The operator the consent dialog's fraud confirmation names.
std::string FraudConsentOperator(std::string_view lang, const signaling::ConsentRequest& request);

}  // namespace qv::hostui
