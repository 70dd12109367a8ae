// Browser enrollment: links this computer to an owner's account of the
// service.
//
// The host asks the service to open an enrollment with a signed start
// statement that carries a PKCE S256 challenge and the port of a loopback
// listener, opens the service's sign-in page in the user's browser, and waits
// for the browser to come back to http://127.0.0.1:<port>/enrolled with the
// state value and a one-time code. It then finishes with a signed statement,
// the code and the PKCE verifier, asks the local user whether to accept the
// account the service names, and completes (or declines) with further
// signed statements. Every statement is signed through the host key's
// Enroller; this package never touches the key.
//
// The host controller is the only caller. It runs Run on a task of its own
// with a context that the user's cancel ends, stores the EnrollResult in the local
// state file and maps the errors to window texts. No secret of the flow
// (state, verifier, code) is logged; each is cleansed once used.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "identity/enroll/api.h"
#include "identity/enroll/browser.h"
#include "identity/enroll/errors.h"
#include "identity/enroll/http_client.h"
#include "identity/enroll/types.h"
#include "identity/hostkey/prover.h"

namespace qv::enroll {

// The longest wait for the browser, and the one used when the service names
// none that is usable.
inline constexpr std::chrono::seconds kMaxBrowserWait{600};
// The decline after a refused account is sent under a deadline of its own.
inline constexpr std::chrono::seconds kDeclineTimeout{15};

struct Options {
  // The signaling URL ("wss" as a rule; "ws", "https" and "http" too): gives
  // the API base and the statements' origin.
  std::string server_url;
  // Signs the start, finish, decline and completion statements. Required.
  std::shared_ptr<hostkey::Enroller> enroller;
  std::string hostname;  // sent in the start statement
  std::string os;        // sent in the start statement
  // Opens the sign-in URL. Required.
  BrowserOpener open_browser;
  // Asks the local user whether to accept the owner: true to accept.
  // Required.
  std::function<Result<bool>(const Context& ctx, const Owner& owner)> confirm_owner;
  // The current time for the start statement; absent: the clock's.
  std::function<std::chrono::system_clock::time_point()> now;
  // The body of the loopback answer pages; absent: empty bodies.
  std::function<std::string(PageResult)> page;
  // Absent: a new client with a 15-second time-out per request.
  std::shared_ptr<HttpClient> client;
  // How long to wait for the browser; 0 or less: the service's
  // "expires_in" when it is 1 to 600 seconds, else 600 seconds.
  std::chrono::nanoseconds wait{0};
  // Receives the "[ENROLL]" lines, one formatted line per call; absent: the
  // lines are dropped.
  std::function<void(std::string_view line)> log;
  // Paces the wait for the browser and the decline's deadline; absent:
  // RealClock().
  Clock* clock = nullptr;
};

// The whole browser enrollment; blocks until it is completed, refused,
// cancelled or timed out. Errors (all fixed ones in errors.h): ErrNotAvailable;
// ErrBadServerURL, ErrBadServerURLScheme or the origin's error;
// "enroll: loopback listener: %w"; "enroll: sign start|finish|complete: %w";
// ErrHostKeyChanged; ErrBadBrowserURL; "enroll: open browser: %w";
// ErrNoConfirmation; ErrCancelledInBrowser; ErrNoAccount; ErrNotAccepted
// (after a decline was attempted); the request errors "enroll: %w",
// "enroll: read answer: %w", "enroll: bad answer: %w" and ServerError; the
// context's own error when it ends while waiting for the browser.
Result<EnrollResult> Run(const Context& ctx, Options options);

}  // namespace qv::enroll
