// The fixed errors of the post-quantum session layer and the "pq_error"
// vocabulary both ends of a handshake share. Callers test with Is(), through
// any wrapping.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::pqsession {

// Errors that stand for one of the nine "pq_error" codes.
const Error& ErrUnsupportedSuite();  // "pqsession: unsupported suite"
const Error& ErrKeyChanged();        // "pqsession: host key differs from the pin"
const Error& ErrBadSignature();      // "pqsession: handshake signature does not verify"
const Error& ErrBadMAC();            // "pqsession: handshake MAC does not verify"
const Error& ErrNoOperatorKey();     // "pqsession: no pinned operator key"
const Error& ErrTimeout();           // "pqsession: handshake timed out"
const Error& ErrRequired();          // "pqsession: the post-quantum layer is required"
const Error& ErrBusy();              // "pqsession: host key service busy"
const Error& ErrMalformed();         // "pqsession: malformed handshake message"

// Handshake errors that travel as "pq_malformed".
const Error& ErrOutOfOrder();         // "pqsession: handshake message out of order"
const Error& ErrInvalidXWing();       // "pqsession: invalid X-Wing input"
const Error& ErrInvalidTranscript();  // "pqsession: invalid transcript input"
const Error& ErrHostSignature();      // "pqsession: host signature unavailable"
const Error& ErrNoHostSigner();       // "pqsession: no host signer"
const Error&
ErrBadHostSigner();  // "pqsession: host signer returned another key or a bad signature"
const Error& ErrIncompleteConfig();  // "pqsession: incomplete responder configuration"
const Error& ErrAlreadyIssued();     // "pqsession: sealer or opener of this channel already issued"

// Record layer.
const Error& ErrRecordRejected();   // "pqsession: record rejected"
const Error& ErrPayloadTooLarge();  // "pqsession: record payload too large"
const Error& ErrEpochsExhausted();  // "pqsession: epochs exhausted, new generation required"
const Error& ErrRecordDropped();    // "pqsession: record dropped (replay or too old)"

// The "pq_error" code of an error, matching wrapped errors too; "pq_malformed"
// for every error outside the table.
std::string_view ErrorCode(const Error& err);

// {"type":"pq_error","code":<code>}.
std::string ErrorMessage(std::string_view code);

// The code of a "pq_error" message read strictly; empty when the message is
// malformed or its code is not one of the nine.
std::string ParseError(std::string_view raw);

// The "type" member of a message; empty when the message is empty, longer
// than the message limit, not a JSON object or without a text "type". Other
// members are not looked at.
std::string MessageType(std::string_view raw);

}  // namespace qv::pqsession
