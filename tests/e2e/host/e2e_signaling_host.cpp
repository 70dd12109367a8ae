// The product's signaling client against the dev service's signaling side
// (tests/e2e/signaling_client.test.mjs):
//
//   qv_e2e_signaling_host [--server wss://127.0.0.1:<port>/ws] --keystore DIR
//                         [--download-dir DIR] [--restart-ticket-ms N]
//                         [--reattach-ms N] [--log-dir DIR]
//
// It runs the product's headless host (desktop/host.h: the build's trust
// anchors, the URL handed in, the host key's prover over the product's key
// store in DIR (required: a test never touches the user's), the session peer
// of every attempt, received files in --download-dir) with the consent handler
// below. It prints one JSON line to
// stdout per session state ({"event":"state",...,"seq":N}), per session code
// event ({"event":"session_code"}: that one arrived, never the code), per
// consent request and its close ({"event":"consent_request"|"consent_closed"})
// and per decision taken, and {"event":"connected"} once Connect returns.
// The consent handler's answers come from stdin, one a line:
// "approve <request_id> [<right>,<right>...]" or "deny <request_id>"; no
// line lets the request time out. "clear-reattach" and "cancel-restart" are
// the window's actions on the standing permissions (a "decision" line with
// `ok` telling whether there was something to act on). --restart-ticket-ms
// and --reattach-ms shorten the lifetimes of tickets and reattach approvals.
// The service's log requests go to the product's diagnostics uploader, which
// uploads to the service's origin and trusts the build's signaling CA; its
// snapshot is the product's diagnostic log, kept (with --log-dir DIR) in DIR. The client's log goes
// to stderr. SIGTERM or SIGINT closes the client and exits 0.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "desktop/host.h"
#include "foundation/diaglog/logger.h"
#include "foundation/diagupload/uploader.h"
#include "host_kit.h"
#include "session_kit.h"
#include "signaling/build_settings.h"

namespace {

using namespace qv;

// One line, whole, with stdout flushed: the test reads lines as they come.
void PrintLine(const json::Value& line) {
  static std::mutex mu;
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

json::Value StateLine(const signaling::SessionState& s) {
  json::Value line = json::Value::object();
  line["event"] = "state";
  line["state"] = s.state;
  line["reason"] = s.reason;
  line["session_id"] = s.session_id;
  line["has_code"] = !s.code.empty();
  line["has_expiry"] = s.expires_at.has_value();
  if (s.expires_at) line["expires_at"] = FormatRFC3339Nano(*s.expires_at);
  line["seq"] = s.seq;
  line["restarting"] = s.restarting;
  line["reattach_operator"] = s.reattach_operator;
  line["returned"] = s.returned ? s.returned->operator_name : std::string();
  line["diag_uploaded"] = !s.diag_uploaded_at.empty();
  return line;
}

// Tells the test what the window would be asked; the answer is the test's,
// written to stdin.
class StdinConsent final : public signaling::ConsentHandler {
 public:
  void OnConsentRequest(const signaling::ConsentRequest& r) override {
    json::Value line = json::Value::object();
    line["event"] = "consent_request";
    line["request_id"] = r.request_id;
    line["session_id"] = r.session_id;
    line["admin_id"] = r.admin_id;
    line["admin_email"] = r.admin_email;
    if (r.permissions) {
      json::Value list = json::Value::array();
      for (const auto& p : *r.permissions) list.push_back(p);
      line["permissions"] = std::move(list);
    }
    line["expires_at"] = FormatRFC3339Nano(r.expires_at);
    PrintLine(line);
  }
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override {
    json::Value line = json::Value::object();
    line["event"] = "consent_closed";
    line["request_id"] = request_id;
    line["reason"] = reason;
    PrintLine(line);
  }
};

// The product's uploader behind the client's diagnostics slot.
class Diagnostics final : public signaling::DiagnosticsUploadHandler {
 public:
  explicit Diagnostics(std::unique_ptr<diagupload::Uploader> uploader)
      : uploader_(std::move(uploader)) {}
  void HandleRequest(const diagupload::Request& request) override {
    uploader_->HandleRequest(request);
  }

 private:
  std::unique_ptr<diagupload::Uploader> uploader_;
};

// One stdin line, on the current client: "approve <id>" (the rights the
// service confirms, view and control at most), "approve <id> <r1,r2,...>"
// (the rights the window showed, as the user approved them) or "deny <id>".
void Decide(desktop::HeadlessHost& host, const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::string action = words.empty() ? std::string() : words[0];
  const std::string id = words.size() > 1 ? words[1] : std::string();
  std::optional<std::vector<std::string>> rights;
  if (words.size() > 2) {
    rights.emplace();
    for (std::size_t at = 0; at <= words[2].size();) {
      const std::size_t end = std::min(words[2].find(',', at), words[2].size());
      if (end > at) rights->push_back(words[2].substr(at, end - at));
      at = end + 1;
    }
  }
  host.Decide([action, id, rights, extra = words.size() > 3](signaling::Client& client) {
    Result<void> done = Fail(Error::New("unknown command"));
    if (action == "approve" && !extra) {
      done = rights ? client.ApproveWithPermissions(id, rights) : client.Approve(id);
    }
    if (action == "deny" && !rights) done = client.Deny(id, "");
    if (action == "clear-reattach" || action == "cancel-restart") {
      const bool acted = action == "clear-reattach" ? client.ClearReattachApprovals()
                                                    : client.CancelPendingRestart();
      done = acted ? Result<void>() : Fail(Error::New("nothing to act on"));
    }
    json::Value line = json::Value::object();
    line["event"] = "decision";
    line["action"] = action;
    line["request_id"] = id;
    line["ok"] = done.has_value();
    if (!done) line["error"] = Sprintf("%v", done.error());
    PrintLine(line);
  });
}

// Reads stdin lines until end of input or until `stop_fd` becomes readable.
void ReadDecisions(desktop::HeadlessHost& host, int stop_fd) {
  std::string pending;
  std::array<char, 512> buf{};
  for (;;) {
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
    if (n <= 0) return;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string text = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!text.empty()) Decide(host, text);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();
  auto exit = std::make_shared<e2e::ExitLatch>();
  e2e::WatchStopSignals(exit);

  desktop::HostOptions options;
  options.server_url = e2e::ArgValue(argc, argv, "--server");
  options.keystore_dir = e2e::ArgValue(argc, argv, "--keystore");
  // The product's host key lives in the user's key store; a test must never
  // write there.
  if (options.keystore_dir.empty()) {
    log::Print("[E2E] --keystore DIR is required");
    return 2;
  }
  options.download_dir = e2e::ArgValue(argc, argv, "--download-dir");
  for (auto [flag, field] :
       {std::pair{"--restart-ticket-ms", &options.standing_limits.restart_ticket},
        std::pair{"--reattach-ms", &options.standing_limits.reattach}}) {
    const std::string ms = e2e::ArgValue(argc, argv, flag);
    if (!ms.empty()) *field = std::chrono::milliseconds(std::stoll(ms));
  }
  options.consent = [](desktop::HeadlessHost&) { return std::make_shared<StdinConsent>(); };
  // With --log-dir, the product's diagnostic log, whose ring the uploader
  // sends, writes its files there; stdout stays the event stream.
  std::shared_ptr<diaglog::Logger> diag_log;
  if (const std::string log_dir = e2e::ArgValue(argc, argv, "--log-dir"); !log_dir.empty()) {
    diaglog::Options log_options;
    log_options.disable_stdout = true;
    log_options.default_dir = [log_dir]() -> Result<std::filesystem::path> { return log_dir; };
    diag_log = diaglog::Init(log_options).logger;
  }
  {
    diagupload::Options o;
    o.extra_trust_anchors = std::string(signaling::ExtraTrustAnchorFile());
    auto uploader = diagupload::Uploader::New(
        options.server_url.empty() ? signaling::DefaultServerURL() : options.server_url,
        &diaglog::SnapshotGzip, std::move(o));
    if (!uploader) {
      log::Printf("[E2E] diagnostics uploader: %v", uploader.error());
      return 1;
    }
    options.diagnostics = std::make_shared<Diagnostics>(std::move(*uploader));
  }
  options.on_state = [](const signaling::SessionState& s) { PrintLine(StateLine(s)); };
  options.on_connected = [] {
    json::Value line = json::Value::object();
    line["event"] = "connected";
    PrintLine(line);
  };
  options.on_session_code = [](const std::string&) {
    json::Value line = json::Value::object();
    line["event"] = "session_code";
    PrintLine(line);
  };
  auto host = desktop::HeadlessHost::Start(std::move(options));
  if (!host) {
    log::Printf("[E2E] host: %v", host.error());
    return 1;
  }
  std::array<int, 2> stop_pipe{-1, -1};
  if (pipe(stop_pipe.data()) != 0) return 1;
  std::jthread decisions([h = host->get(), fd = stop_pipe[0]] { ReadDecisions(*h, fd); });

  const int status = exit->Wait();
  log::Print("[E2E] closing the signaling client");
  if (write(stop_pipe[1], "x", 1) < 0) log::Print("[E2E] could not stop the stdin reader");
  decisions.join();
  (*host)->Stop();
  host->reset();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  log::Printf("[E2E] signaling host exits with %d", status);
  if (diag_log) (void)diag_log->Close();
  return status;
}
