// The product's signaling client against the dev service's signaling side
// (tests/e2e/signaling_client.test.mjs):
//
//   qv_e2e_signaling_host [--server wss://127.0.0.1:<port>/ws]
//
// It builds the client exactly as the product does (ServiceConnection: the
// build's trust anchors, the URL handed in) and prints one JSON line to stdout
// per session state ({"event":"state",...}) and per session code event
// ({"event":"session_code"}: that one arrived, never the code), and
// {"event":"connected"} once Connect returns. The client's log goes to
// stderr. SIGTERM or SIGINT closes the client and exits 0.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "host_kit.h"
#include "signaling/build_settings.h"
#include "signaling/net_context.h"
#include "signaling/service_connection.h"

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
  if (s.expires_at) line["expires_at"] = FormatRFC3339Nano(*s.expires_at);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  e2e::BlockStopSignals();
  auto exit = std::make_shared<e2e::ExitLatch>();
  e2e::WatchStopSignals(exit);

  std::string url = e2e::ArgValue(argc, argv, "--server");
  if (url.empty()) url = std::string(signaling::DefaultServerURL());

  Clock& clock = RealClock();
  signaling::NetContext net;
  net.Start();
  std::optional<signaling::ServiceConnection> service;
  service.emplace(net, signaling::LocalAgentInfo(clock), clock, url);
  signaling::Client& client = service->client();
  client.SetStateHandler([](const signaling::SessionState& s) { PrintLine(StateLine(s)); });

  std::jthread codes([&client](std::stop_token stop) {
    while (client.SessionCode().Take(stop)) {
      json::Value line = json::Value::object();
      line["event"] = "session_code";
      PrintLine(line);
    }
  });
  std::jthread connect([&client] {
    if (auto ok = client.Connect(); !ok) {
      log::Printf("[E2E] connect: %v", ok.error());
      return;
    }
    json::Value line = json::Value::object();
    line["event"] = "connected";
    PrintLine(line);
  });

  const int status = exit->Wait();
  log::Print("[E2E] closing the signaling client");
  client.Close();
  connect.join();
  codes.request_stop();
  codes.join();
  service.reset();
  // The close handshake Close began runs on the context: let it finish.
  net.Shutdown(std::chrono::seconds(1));
  log::Printf("[E2E] signaling host exits with %d", status);
  return status;
}
