// TEMPORARY: the declarations of signaling/ice_urls.h and
// signaling/operator_offer.h, which are being written on another branch.
// Removed, with TEMP_b_stubs.cpp, once that branch is merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "identity/pqsession/signer.h"
#include "signaling/message.h"

namespace qv::signaling {

std::vector<std::string> SafeICEURLsFor(std::string_view server_url,
                                        const std::vector<std::string>& urls);
std::string OperatorOfferTranscript(std::string_view session_id, std::uint64_t generation,
                                    std::string_view fingerprint);
Result<std::string> OfferFingerprint(std::string_view sdp_json);
Result<std::string> VerifyOperatorOffer(const pqsession::OperatorKey* key, const SDPPayload& offer);

}  // namespace qv::signaling
