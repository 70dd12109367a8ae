// The operator's key and the signature it puts on every offer. The key comes
// with the connection request ("client_key") and is pinned for the approval;
// each offer's "key_sig" covers the session, the media generation and the
// offer's DTLS fingerprint, so that the service relaying the offer cannot
// swap in a peer of its own. The fingerprint of a verified offer is then
// pinned for the peer and for later answers.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/pqsession/signer.h"
#include "signaling/message.h"

namespace qv::signaling {

// "no operator key pinned for this approval"
const Error& ErrNoOperatorKey();
// "offer carries no key_sig"
const Error& ErrOfferWithoutKeySig();
// "offer key_sig does not verify with the pinned operator key"
const Error& ErrOfferKeySigInvalid();
// "offer has no single sha-256 DTLS fingerprint"
const Error& ErrOfferFingerprint();

// The maximum length of a "client_key" text.
inline constexpr std::size_t kMaxClientKeyChars = 160;

// The operator key of a request's "client_key": an ECDSA P-256
// SubjectPublicKeyInfo in unpadded base64url. Fails with ErrNoOperatorKey
// when empty, "client_key too long", "client_key: <cause>" for undecodable
// text or DER, or "client_key is not an ECDSA P-256 key".
Result<std::shared_ptr<pqsession::P256OperatorKey>> ParseOperatorKey(std::string_view client_key);

// The bytes the operator signs for an offer: a fixed label line, then the
// session id, the generation in decimal and the 32-byte fingerprint, each
// after its length as a big-endian u32.
std::string OperatorOfferTranscript(std::string_view session_id, std::uint64_t generation,
                                    std::string_view fingerprint);

// The 32-byte SHA-256 DTLS fingerprint of an offer's or answer's "sdp" text
// (a JSON object whose "sdp" member is the session description). Every
// fingerprint line must be sha-256 with one value; anything else fails with
// ErrOfferFingerprint.
Result<std::string> OfferFingerprint(std::string_view sdp_json);

// The offer's fingerprint once its key_sig verifies with `key`; fails with
// ErrNoOperatorKey, ErrOfferWithoutKeySig, ErrOfferFingerprint or
// ErrOfferKeySigInvalid.
Result<std::string> VerifyOperatorOffer(const pqsession::OperatorKey* key, const SDPPayload& offer);

}  // namespace qv::signaling
