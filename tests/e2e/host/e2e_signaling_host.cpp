// The product's host against the dev service's signaling side
// (tests/e2e/signaling_client.test.mjs, controller_session.test.mjs and the
// sessions of the product):
//
//   qv_e2e_signaling_host [--server wss://127.0.0.1:<port>/ws] --keystore DIR
//                         [--download-dir DIR] [--approve-delay-ms N]
//                         [--restart-ticket-ms N] [--reattach-ms N] [--log-dir DIR]
//
// It runs the product's composition (desktop/host.h: the host controller
// over the build's trust anchors, the URL handed in, the host key in the key
// store in DIR (required: a test never touches the user's), the session peer
// of every attempt, received files in --download-dir) and plays its window:
// it prints what the window would show and drives the controller's public
// methods from stdin. --approve-delay-ms replaces the 3 s approve delay for
// tests that are not about it; --restart-ticket-ms and --reattach-ms shorten
// the lifetimes of restart tickets and reattach approvals. The service's log
// requests go to the product's uploader; with --log-dir DIR the diagnostic
// log it sends keeps its files in DIR (stdout stays the event stream).
//
// Stdout, one JSON line each, flushed:
//   {"event":"view",...}      every change the controller announces: the
//                             card, its texts, the grouped code, the
//                             countdown, the pending request and its approve
//                             wait, the last decision failure, the copied
//                             mark, the status' session_state (not "state":
//                             that key is the client's own states'), the
//                             account row under "account" (the page's keys:
//                             visible, line, action, actionLabel,
//                             actionEnabled, note, waiting, copyLink and
//                             confirm with question, email, yesEnabled); also
//                             the answer to a "snapshot" line
//   {"event":"state",...}     every session state a client reports
//   {"event":"consent_request"|"consent_closed",...}  as the client delivers
//   {"event":"connected"}     a client's Connect returned connected
//   {"event":"decision","action":A,"request_id":ID,"ok":B[,"error":E]}
//                             the result of each stdin line
//   {"event":"confirm"|"clipboard"|"open",...}  what the window was asked;
//                             the sign-in link of a linking is an "open" line
//                             of kind "url" (no browser is started: the test
//                             follows the link with its own)
// Stdin, one line each (the window's buttons):
//   approve <id> [<right>,<right>...]  ApproveConsent; without rights, the
//                                      request's own list (what the card showed)
//   deny <id>                          DenyConsent
//   end | copy | reconnect | report | dismiss_receipt
//                                      End, CopyCode, Reconnect, ReportFraud,
//                                      DismissFraudReceipt
//   report_consent <id>                ReportFraudConsent (the confirmation
//                                      is answered Yes)
//   clear-reattach | cancel-restart    ClearReattach, CancelRestart (`ok`:
//                                      there was something to act on)
//   snapshot                           prints the view line now
//   gate <id>                          prints {"event":"gate","request_id":ID,
//                                      "lock_gated":B,"blocked":B}: the
//                                      client's LockGated() before asking,
//                                      then what the console and the file
//                                      host are told for a request of the
//                                      session approved on <id> (asking may
//                                      open the gate, as their requests do)
//   link | link_cancel                 EnrollOpenBrowser, CancelEnroll (the
//                                      account row's sign-in and its cancel)
//   owner yes|no                       AnswerOwnerConfirm (the owner question)
//   unlink | rekey                     Unenroll (its confirmation answered
//                                      Yes), Rekey
// The window shows a request at the first change that carries it, and the
// approve delay runs from there, as in the window. The client's log goes to
// stderr. SIGTERM or SIGINT stops the host (a "session_revoke" within 2 s)
// and exits 0.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "host_kit.h"
#include "hostui/consent_texts.h"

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

json::Value Event(const char* name) {
  json::Value line = json::Value::object();
  line["event"] = name;
  return line;
}

json::Value List(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const auto& i : items) list.push_back(i);
  return list;
}

json::Value StateLine(const signaling::SessionState& s) {
  json::Value line = Event("state");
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

// The client's consent deliveries as they come, beside the controller's.
class ConsentTap final : public signaling::ConsentHandler {
 public:
  void OnConsentRequest(const signaling::ConsentRequest& r) override {
    json::Value line = Event("consent_request");
    line["request_id"] = r.request_id;
    line["session_id"] = r.session_id;
    line["admin_id"] = r.admin_id;
    line["admin_email"] = r.admin_email;
    if (r.permissions) line["permissions"] = List(*r.permissions);
    line["expires_at"] = FormatRFC3339Nano(r.expires_at);
    PrintLine(line);
  }
  void OnConsentClosed(const std::string& request_id, const std::string& reason) override {
    json::Value line = Event("consent_closed");
    line["request_id"] = request_id;
    line["reason"] = reason;
    PrintLine(line);
  }
};

// The window's effects: every question is answered Yes (a report line is the
// user's confirmed click) and nothing leaves the process.
class PrintedEffects final : public hostui::Effects {
 public:
  bool Confirm(const std::string& title, const std::string& text, bool warning) override {
    json::Value line = Event("confirm");
    line["title"] = title;
    line["text"] = text;
    line["warning"] = warning;
    PrintLine(line);
    return true;
  }
  Result<void> CopyText(const std::string& text) override {
    json::Value line = Event("clipboard");
    line["text"] = text;
    PrintLine(line);
    return {};
  }
  Result<void> OpenFolder(const std::string& path) override { return Open("folder", path); }
  Result<void> OpenURL(const std::string& address) override { return Open("url", address); }
  void Quit() override { PrintLine(Event("quit")); }

 private:
  static Result<void> Open(const char* kind, const std::string& target) {
    json::Value line = Event("open");
    line["kind"] = kind;
    line["target"] = target;
    PrintLine(line);
    return {};
  }
};

// The account row with the keys the window's page reads.
json::Value AccountLine(const hostui::AccountView& a) {
  json::Value row = json::Value::object();
  row["visible"] = a.visible;
  row["line"] = a.line;
  row["action"] = a.action;
  row["actionLabel"] = a.action_label;
  row["actionEnabled"] = a.action_enabled;
  row["note"] = a.note;
  row["waiting"] = a.waiting;
  row["copyLink"] = a.copy_link;
  if (a.confirm) {
    json::Value q = json::Value::object();
    q["question"] = a.confirm->question;
    q["email"] = a.confirm->email;
    q["yesEnabled"] = a.confirm->yes_enabled;
    row["confirm"] = std::move(q);
  }
  return row;
}

// Prints what the window would show, and shows the pending request as the
// window does: the approve delay runs from the first change that carries it.
void PrintView(hostui::Controller& c) {
  hostui::Snapshot snap = c.GetSnapshot();
  if (snap.pending) {
    c.MarkConsentShown(snap.pending->request_id);
  }
  const auto status = c.Status();
  const uistate::View& v = snap.view;
  json::Value line = Event("view");
  line["card"] = std::string(uistate::CardName(v.card));
  line["session_state"] = status.state;
  line["connected"] = status.connected;
  line["status_text"] = v.status_text;
  line["title"] = v.title;
  line["body"] = v.body;
  line["hint"] = v.hint;
  line["code"] = v.code;
  line["operator_line"] = v.operator_line;
  line["allowed"] = v.allowed;
  line["countdown"] = v.countdown;
  line["actions"] = List(v.actions);
  line["fraud_report_text"] = v.fraud_report_text;
  line["show_fraud_report"] = v.show_fraud_report;
  line["fraud_receipt_text"] = v.fraud_receipt_text;
  line["fraud_receipt"] = status.fraud_report.receipt;
  line["error"] = status.error;
  line["pending"] = snap.pending ? json::Value(snap.pending->request_id) : json::Value();
  if (snap.pending) {
    const auto wait = c.ConsentApproveWait(snap.pending->request_id);
    line["approve_wait_ms"] = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // The consent card's countdown on its approve button.
    const auto [label, enabled] = hostui::ConsentApproveLabel(c.Language(), wait);
    line["approve_label"] = label;
    line["approve_enabled"] = enabled;
    line["consent_operator"] = hostui::ConsentOperatorLines(c.Language(), &*snap.pending).first;
  }
  line["consent_failure"] = snap.consent_failure;
  line["copied"] = snap.copied;
  line["account"] = AccountLine(c.AccountRow());
  PrintLine(line);
}

std::vector<std::string> Words(const std::string& text, char sep) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(sep, at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// One stdin line: one of the window's buttons.
void Act(hostui::Controller& c, const std::string& text) {
  const auto words = Words(text, ' ');
  const std::string action = words.empty() ? std::string() : words[0];
  const std::string id = words.size() > 1 ? words[1] : std::string();
  const std::size_t args = words.size() - (words.empty() ? 0 : 1);
  Result<void> done = Fail(Error::New("unknown command"));
  if (action == "approve" && (args == 1 || args == 2)) {
    std::vector<std::string> rights;
    if (args == 2) {
      rights = Words(words[2], ',');
    } else if (auto p = c.PendingConsent(); p && p->request_id == id && p->permissions) {
      rights = *p->permissions;
    }
    done = c.ApproveConsent(id, rights, false);
  } else if (action == "deny" && args == 1) {
    done = c.DenyConsent(id);
  } else if (action == "report_consent" && args == 1) {
    done = c.ReportFraudConsent(id);
  } else if (args == 0 && action == "report") {
    done = c.ReportFraud();
  } else if (args == 0 && action == "end") {
    c.End();
    done = {};
  } else if (args == 0 && action == "copy") {
    c.CopyCode();
    done = {};
  } else if (args == 0 && action == "reconnect") {
    c.Reconnect();
    done = {};
  } else if (args == 0 && action == "dismiss_receipt") {
    c.DismissFraudReceipt();
    done = {};
  } else if (args == 0 && (action == "clear-reattach" || action == "cancel-restart")) {
    const bool acted = action == "clear-reattach" ? c.ClearReattach() : c.CancelRestart();
    done = acted ? Result<void>() : Fail(Error::New("nothing to act on"));
  } else if (args == 0 && action == "link") {
    done = c.EnrollOpenBrowser();
  } else if (args == 0 && action == "link_cancel") {
    done = c.CancelEnroll();
  } else if (args == 1 && action == "owner" && (id == "yes" || id == "no")) {
    done = c.AnswerOwnerConfirm(id == "yes");
  } else if (args == 0 && action == "unlink") {
    done = c.Unenroll();
  } else if (args == 0 && action == "rekey") {
    done = c.Rekey();
  } else if (args == 0 && action == "snapshot") {
    PrintView(c);
    return;
  } else if (args == 1 && action == "gate") {
    if (auto client = c.CurrentClient()) {
      json::Value line = Event("gate");
      line["request_id"] = id;
      line["lock_gated"] = client->LockGated();
      line["blocked"] = client->LockGateBlockedFor(id)();
      PrintLine(line);
      return;
    }
    done = Fail(Error::New("no client"));
  }
  json::Value line = Event("decision");
  line["action"] = action;
  line["request_id"] = id;
  line["ok"] = done.has_value();
  if (!done) line["error"] = Sprintf("%v", done.error());
  PrintLine(line);
}

// Reads stdin lines until end of input or until `stop_fd` becomes readable.
void ReadLines(hostui::Controller& c, int stop_fd) {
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
      if (!text.empty()) Act(c, text);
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
  // The account state stays beside the test's key, never the user's own.
  options.state_dir = options.keystore_dir;
  // The product's host key lives in the user's key store; a test must never
  // write there.
  if (options.keystore_dir.empty()) {
    log::Print("[E2E] --keystore DIR is required");
    return 2;
  }
  options.download_dir = e2e::ArgValue(argc, argv, "--download-dir");
  if (const auto delay = e2e::ArgValue(argc, argv, "--approve-delay-ms"); !delay.empty()) {
    options.consent_approve_delay = std::chrono::milliseconds(std::atoll(delay.c_str()));
  }
  for (auto [flag, field] :
       {std::pair{"--restart-ticket-ms", &options.standing_limits.restart_ticket},
        std::pair{"--reattach-ms", &options.standing_limits.reattach}}) {
    const std::string ms = e2e::ArgValue(argc, argv, flag);
    if (!ms.empty()) *field = std::chrono::milliseconds(std::atoll(ms.c_str()));
  }
  std::shared_ptr<diaglog::Logger> diag_log;
  if (const std::string log_dir = e2e::ArgValue(argc, argv, "--log-dir"); !log_dir.empty()) {
    diaglog::Options log_options;
    log_options.disable_stdout = true;
    log_options.default_dir = [log_dir]() -> Result<std::filesystem::path> { return log_dir; };
    diag_log = diaglog::Init(log_options).logger;
  }
  options.effects = std::make_shared<PrintedEffects>();
  options.taps.state = [](const signaling::SessionState& s) { PrintLine(StateLine(s)); };
  options.taps.consent = std::make_shared<ConsentTap>();
  options.taps.connected = [] { PrintLine(Event("connected")); };
  auto host = desktop::Host::Create(std::move(options));
  if (!host) {
    log::Printf("[E2E] host: %v", host.error());
    return 1;
  }
  hostui::Controller& controller = (*host)->controller();
  controller.Subscribe([&controller] { PrintView(controller); });
  (*host)->Start();

  std::array<int, 2> stop_pipe{-1, -1};
  if (pipe(stop_pipe.data()) != 0) return 1;
  std::jthread lines([&controller, fd = stop_pipe[0]] { ReadLines(controller, fd); });

  const int status = exit->Wait();
  log::Print("[E2E] stopping the host");
  if (write(stop_pipe[1], "x", 1) < 0) log::Print("[E2E] could not stop the stdin reader");
  lines.join();
  (*host)->Stop();
  host->reset();
  close(stop_pipe[0]);
  close(stop_pipe[1]);
  log::Printf("[E2E] signaling host exits with %d", status);
  if (diag_log) (void)diag_log->Close();
  return status;
}
