// The product's Dialer: a WebSocket over TLS to the signaling service, made
// with Boost.Beast on the process's NetContext. Verification cannot be turned
// off: the peer's chain is checked against the system's trust anchors (plus an
// optional extra file of anchors for a private deployment), the name in the
// URL is sent as SNI and checked against the certificate, and only a
// `wss://host[:port]/ws...` URL is dialled. The request carries no extra
// headers, no subprotocol and no compression offer; a proxy named by the
// environment is not used.
//
// Each connection runs its handlers on its own strand of the NetContext, and
// every deadline (handshake, idle read, write) is a timer there. The blocking
// calls of Dialer and Connection wait on the caller's thread and must never be
// made from a NetContext thread. Connections must be closed (destroyed) before
// their NetContext is destroyed.
//
// Connection::Read takes the idle timeout of transport.h; a value of 0 or less
// means no idle deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "signaling/signaling_url.h"
#include "signaling/transport.h"

namespace qv::signaling {

class NetContext;

struct WebSocketDialerOptions {
  // The endpoint, `wss://host[:port]/ws` (the path may go on after "/ws" with
  // "/" or a query).
  std::string url;
  // A PEM file of trust anchors added to the system's default ones (never
  // replacing them); empty: the system's only.
  std::filesystem::path extra_trust_anchors;
  // Bounds the whole dial: name lookup, TCP connect, TLS, the upgrade (0 or
  // less: no bound).
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
};

// Failures a caller may tell apart (compare with Is).
const Error& ErrConnectionClosed();  // Close was called, or the connection failed before
const Error& ErrIdleTimeout();       // nothing arrived within Read's idle timeout
const Error& ErrWriteTimeout();      // a Write missed its deadline (the connection is closed)
const Error& ErrReadLimit();         // a frame over kReadLimitBytes (the connection is closed)
const Error& ErrDialStopped();       // the stop token of Dial was triggered
const Error& ErrHandshakeTimeout();  // the dial did not finish within the handshake timeout
const Error& ErrNetNotRunning();     // the NetContext is not started

// A URL that is not a signaling URL, or an extra trust-anchor file that does
// not load, makes every Dial fail with that error.
std::unique_ptr<Dialer> NewWebSocketDialer(NetContext& net, WebSocketDialerOptions options);

}  // namespace qv::signaling
