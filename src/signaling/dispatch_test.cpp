#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/client.h"
#include "signaling/client_test_fixture.h"
#include "signaling/seams.h"

namespace qv::signaling {
namespace {

using namespace std::chrono_literals;
using testing_fixture::ClientTest;
using testing_fixture::RecordingPeer;

// Records which later feature each message reached.
class RecordingSeams final : public ClientSeams {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool key_routes = false;
  std::string ended_session;

  bool IsEmergencyGenerationLocked(std::uint64_t generation) override { return generation == 99; }
  bool ClearReattachApprovalLocked(const std::string& operator_id) override {
    Record("clear_reattach:" + operator_id);
    return operator_id == "op-known";
  }
  void PublishReattachStateAsync() override { Record("publish_reattach"); }

  bool RouteKeyOffer(const SDPPayload&) override { return key_routes; }
  bool RouteKeyICE(const ICECandidatePayload&) override { return key_routes; }
  void OnRestartTicket(const RestartTicketPayload&) override { Record("restart_ticket"); }
  void OnRestartTicketCancel(const RestartTicketCancelPayload&) override {
    Record("restart_ticket_cancel");
  }
  void OnElevationGrant(const ElevationGrantPayload&) override { Record("elevation_grant"); }
  void OnDiagUploadRequest(const DiagUploadRequestPayload&) override {
    Record("diag_upload_request");
  }
  void OnAbuseReportAck(const AbuseReportAckPayload&) override { Record("abuse_report_ack"); }
  void OnBrokerGrantResponse(const BrokerGrantResponsePayload&) override {
    Record("broker_grant_response");
  }
  void OnAccessMessage(const Message& m) override { Record("access:" + m.type); }
  void OnCompanionDetach(const CompanionEnvelope&) override { Record("companion_detach"); }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class DispatchTest : public ClientTest {
 protected:
  DispatchTest() {
    client_.reset();
    seams_ = &recorder_;
    NewClient();
    link_ = Connected();
    ClientTestAccess::Approve(*client_, "s1", "proof", 4);
  }
  // The client calls the recorder until it is gone.
  ~DispatchTest() override { client_.reset(); }

  std::string Frame(const std::string& type, const std::string& payload) {
    return R"({"type":")" + type + R"(","payload":)" + payload + "}";
  }

  // Delivers one frame and returns the log lines and feature calls it
  // caused; the reader has moved on to the next frame by then.
  struct Effect {
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  Effect Deliver(const ::qv::signaling::Frame& frame) {
    const std::size_t lines = log_.Lines().size();
    const std::size_t calls = recorder_.Calls().size();
    link_->Deliver(frame);
    Sync(*link_, 2);
    Effect e;
    auto all_lines = log_.Lines();
    e.lines.assign(all_lines.begin() + static_cast<std::ptrdiff_t>(lines), all_lines.end() - 1);
    auto all_calls = recorder_.Calls();
    e.calls.assign(all_calls.begin() + static_cast<std::ptrdiff_t>(calls), all_calls.end());
    return e;
  }
  Effect DeliverText(const std::string& text) {
    return Deliver(::qv::signaling::Frame{FrameKind::kText, text});
  }

  RecordingSeams recorder_;
  std::shared_ptr<FakeLink> link_;
};

// Strip the log stamp: "2006/01/02 15:04:05 message\n" -> "message".
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string m = line.size() > 20 ? line.substr(20) : line;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

TEST_F(DispatchTest, EveryTypeReachesItsFeature) {
  const struct {
    const char* type;
    std::string payload;
    std::string call;
  } kCases[] = {
      {"restart_ticket", R"({"session_id":"s1","ticket":"t"})", "restart_ticket"},
      {"restart_ticket_cancel", R"({"session_id":"s1"})", "restart_ticket_cancel"},
      {"elevation_grant", R"({"session_id":"s1","step_index":-1})", "elevation_grant"},
      {"diag_upload_request", R"({"session_id":"s1","max_bytes":1024})", "diag_upload_request"},
      {"abuse_report_ack", R"({"session_id":"s1","status":"ok"})", "abuse_report_ack"},
      {"broker_grant_response", R"({"correlation_id":"c"})", "broker_grant_response"},
      {"access_bundle", R"({"anything":1})", "access:access_bundle"},
      {"access_release", R"({})", "access:access_release"},
      {"access_join_info", R"({})", "access:access_join_info"},
      {"access_join_result", R"({})", "access:access_join_result"},
      {"companion_detach", R"({"attachment_id":"a","connection_id":"c"})", "companion_detach"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto e = DeliverText(Frame(c.type, c.payload));
    EXPECT_EQ(e.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(Messages(e.lines), std::vector<std::string>{});
  }
}

// The media types are the client's own: each reaches the peer bridge, which
// answers it with its first step.
TEST_F(DispatchTest, MediaTypesReachThePeerBridge) {
  const struct {
    const char* type;
    std::string payload;
    std::string line;
  } kCases[] = {
      {"offer", R"({"session_id":"s1","sdp":"{}","generation":4})",
       "[OPKEY] refusing offer for session s1 generation 4: no operator key pinned for this "
       "approval"},
      {"answer", R"({"session_id":"s1","sdp":"{}","generation":4})",
       "[RENEGOTIATION] Received answer from client"},
      {"ice_candidate", R"({"session_id":"s1","candidate":"{}","generation":4})",
       "[ICE] Buffered candidate (pc not ready yet)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto e = DeliverText(Frame(c.type, c.payload));
    EXPECT_EQ(e.calls, std::vector<std::string>{});
    EXPECT_TRUE(log_.Await(c.line));
  }
  DeliverText(
      Frame("path_policy", R"({"session_id":"s1","path_policy":{"version":1,"relay_kbps":500}})"));
  auto held = ClientTestAccess::HeldPathPolicy(*client_);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->relay_kbps, 500);
}

TEST_F(DispatchTest, BadInputIsLoggedOrDroppedAndReadingGoesOn) {
  // A JSON string is the wrong kind for every payload record.
  const std::string bad = R"("x")";
  const struct {
    const char* name;
    ::qv::signaling::Frame frame;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  } kCases[] = {
      {"error", {FrameKind::kText, Frame("error", bad)}, {}, {}},
      {"error without payload", {FrameKind::kText, R"({"type":"error"})"}, {}, {}},
      {"session_created",
       {FrameKind::kText, Frame("session_created", bad)},
       {"Failed to parse session_created: invalid payload"},
       {}},
      {"session_code",
       {FrameKind::kText, Frame("session_code", bad)},
       {"Failed to parse session_code: invalid payload"},
       {}},
      {"computer_state",
       {FrameKind::kText, Frame("computer_state", bad)},
       {"[HOSTKEY] bad computer_state: invalid payload"},
       {}},
      {"connection_request",
       {FrameKind::kText, Frame("connection_request", bad)},
       {"Failed to parse connection_request: invalid payload"},
       {}},
      {"connection_request_cancelled",
       {FrameKind::kText, Frame("connection_request_cancelled", bad)},
       {},
       {}},
      {"session_connected",
       {FrameKind::kText, Frame("session_connected", bad)},
       {"Failed to parse session_connected: invalid payload"},
       {}},
      {"offer",
       {FrameKind::kText, Frame("offer", bad)},
       {"Failed to parse offer: invalid payload"},
       {}},
      {"answer",
       {FrameKind::kText, Frame("answer", bad)},
       {"Failed to parse answer: invalid payload"},
       {}},
      {"ice_candidate",
       {FrameKind::kText, Frame("ice_candidate", bad)},
       {"Failed to parse ice_candidate: invalid payload"},
       {}},
      {"ice_restart_request",
       {FrameKind::kText, Frame("ice_restart_request", bad)},
       {"Failed to parse ice_restart_request: invalid payload"},
       {}},
      {"path_policy",
       {FrameKind::kText, Frame("path_policy", bad)},
       {"Failed to parse path_policy: invalid payload"},
       {}},
      {"media_generation", {FrameKind::kText, Frame("media_generation", bad)}, {}, {}},
      {"session_suspended", {FrameKind::kText, Frame("session_suspended", bad)}, {}, {}},
      {"session_suspended with a bad time",
       {FrameKind::kText, Frame("session_suspended", R"({"expires_at":"soon"})")},
       {},
       {}},
      {"resume_required", {FrameKind::kText, Frame("resume_required", bad)}, {}, {}},
      {"resume_pending", {FrameKind::kText, Frame("resume_pending", bad)}, {}, {}},
      {"resume_rejected", {FrameKind::kText, Frame("resume_rejected", bad)}, {}, {}},
      {"session_resumed", {FrameKind::kText, Frame("session_resumed", bad)}, {}, {}},
      {"reattach_revoke",
       {FrameKind::kText, Frame("reattach_revoke", bad)},
       {"Failed to parse reattach_revoke: invalid payload"},
       {}},
      {"restart_ticket",
       {FrameKind::kText, Frame("restart_ticket", bad)},
       {"Failed to parse restart_ticket: invalid payload"},
       {}},
      // The ticket is a secret: the line must not quote the payload.
      {"restart_ticket quoting a secret",
       {FrameKind::kText,
        Frame("restart_ticket", R"({"ticket":"SECRET-1","expires_at":["SECRET-2"]})")},
       {"Failed to parse restart_ticket: invalid payload"},
       {}},
      {"restart_ticket_cancel",
       {FrameKind::kText, Frame("restart_ticket_cancel", bad)},
       {"Failed to parse restart_ticket_cancel: invalid payload"},
       {}},
      {"elevation_grant", {FrameKind::kText, Frame("elevation_grant", bad)}, {}, {}},
      {"diag_upload_request",
       {FrameKind::kText, Frame("diag_upload_request", R"({"upload_token":7})")},
       {},
       {}},
      {"abuse_report_ack",
       {FrameKind::kText, Frame("abuse_report_ack", bad)},
       {"Failed to parse abuse_report_ack: invalid payload"},
       {}},
      {"broker_grant_response", {FrameKind::kText, Frame("broker_grant_response", bad)}, {}, {}},
      {"companion_command",
       {FrameKind::kText, Frame("companion_command", R"({"attachment_id":"a"})")},
       {"[COMPANION] companion_command refused: the external companion is off in this build"},
       {}},
      {"companion_detach", {FrameKind::kText, Frame("companion_detach", bad)}, {}, {}},
      {"unknown type",
       {FrameKind::kText, Frame("Offer", R"({})")},
       {"Unknown message type: Offer"},
       {}},
      {"missing type",
       {FrameKind::kText, R"({"payload":{}})"},
       {"Failed to parse message: signaling: frame has no type"},
       {}},
      {"type not a string",
       {FrameKind::kText, R"({"type":["offer"]})"},
       {"Failed to parse message: signaling: frame type is not a string"},
       {}},
      {"not an object",
       {FrameKind::kText, R"([1])"},
       {"Failed to parse message: signaling: frame is not a JSON object"},
       {}},
      {"not JSON, quoting a secret",
       {FrameKind::kText, R"({"type":"session_code","payload":{"code":"SECRET-3")"},
       {"Failed to parse message: signaling: frame is not valid JSON"},
       {}},
      {"binary frame",
       {FrameKind::kBinary, R"({"type":"offer"})"},
       {"Ignoring binary signaling frame (16 bytes)"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = Deliver(c.frame);
    EXPECT_EQ(Messages(e.lines), c.lines);
    EXPECT_EQ(e.calls, c.calls);
  }
  EXPECT_FALSE(log_.Has("SECRET"));
  EXPECT_FALSE(link_->Closed());
  EXPECT_EQ(dialer_.Dials(), 1u);
}

TEST_F(DispatchTest, MediaMessagesPassTheGate) {
  const struct {
    const char* name;
    std::string frame;
    bool key_routes;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  } kCases[] = {
      {"offer for another session",
       Frame("offer", R"({"session_id":"s2","generation":4})"),
       false,
       {"Rejecting offer for session s2: no current local approval or generation"},
       {}},
      {"offer for an older generation",
       Frame("offer", R"({"session_id":"s1","generation":3})"),
       false,
       {"Rejecting offer for session s1: no current local approval or generation"},
       {}},
      {"offer taken by a key grant", Frame("offer", R"({"session_id":"s2"})"), true, {}, {}},
      {"answer outside the gate",
       Frame("answer", R"({"session_id":"s2","generation":4})"),
       false,
       {},
       {}},
      {"candidate outside the gate",
       Frame("ice_candidate", R"({"session_id":"s1","generation":0})"),
       false,
       {},
       {}},
      {"candidate taken by a key grant",
       Frame("ice_candidate", R"({"session_id":"s1","generation":4})"),
       true,
       {},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder_.key_routes = c.key_routes;
    auto e = DeliverText(c.frame);
    EXPECT_EQ(Messages(e.lines), c.lines);
    EXPECT_EQ(e.calls, c.calls);
  }
}

TEST_F(DispatchTest, OffersForAnEmergencyGenerationAreRefused) {
  ClientTestAccess::Approve(*client_, "s1", "proof", 99);
  for (const char* type : {"offer", "answer", "ice_candidate"}) {
    SCOPED_TRACE(type);
    auto e = DeliverText(Frame(type, R"({"session_id":"s1","generation":99})"));
    EXPECT_EQ(e.calls, std::vector<std::string>{});
    EXPECT_EQ(
        Messages(e.lines),
        std::string(type) == "offer"
            ? std::vector<std::string>{"[EMERGENCY] refusing offer for emergency generation 99"}
            : std::vector<std::string>{});
  }
}

TEST_F(DispatchTest, IceRestartRequests) {
  auto peer = std::make_shared<RecordingPeer>();
  const std::string current =
      Frame("ice_restart_request", R"({"session_id":"s1","reason":"stalled","generation":4})");
  auto e = DeliverText(current);
  EXPECT_EQ(Messages(e.lines),
            (std::vector<std::string>{
                "[ICE] Received restart request from client: stalled",
                "[ICE] WARNING: Cannot process restart request - peerConn is nil!"}));

  ClientTestAccess::SetPeer(*client_, peer);
  e = DeliverText(current);
  EXPECT_EQ(Messages(e.lines),
            std::vector<std::string>{"[ICE] Received restart request from client: stalled"});
  EXPECT_EQ(peer->restarts, std::vector<std::string>{"client request: stalled"});

  e = DeliverText(Frame("ice_restart_request", R"({"session_id":"s1","generation":3})"));
  EXPECT_EQ(Messages(e.lines),
            std::vector<std::string>{"[ICE] Ignoring restart request for stale generation"});
  EXPECT_EQ(peer->restarts.size(), 1u);
}

TEST_F(DispatchTest, ReattachRevokeClearsKnownOperators) {
  auto e = DeliverText(Frame("reattach_revoke", R"({"operator_ids":["","op-other"]})"));
  EXPECT_EQ(e.calls, std::vector<std::string>{"clear_reattach:op-other"});
  EXPECT_EQ(Messages(e.lines), std::vector<std::string>{});
  EXPECT_FALSE(LastState("reattach_revoked", "").has_value());

  e = DeliverText(Frame("reattach_revoke", R"({"operator_ids":["op-other","op-known"]})"));
  EXPECT_EQ(e.calls, (std::vector<std::string>{"clear_reattach:op-other", "clear_reattach:op-known",
                                               "publish_reattach"}));
  EXPECT_EQ(Messages(e.lines),
            std::vector<std::string>{"[REATTACH] approval cleared by server operator end"});
  auto state = LastState("reattach_revoked", "");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->session_id, "s1");
}

TEST_F(DispatchTest, ServerErrorsAreLoggedAndChangeNothing) {
  auto e = DeliverText(Frame("error", R"({"code":"rate_limited","message":"slow down","used":3})"));
  EXPECT_EQ(Messages(e.lines),
            std::vector<std::string>{"Error from server: rate_limited - slow down"});
  EXPECT_TRUE(client_->CanAcceptOffer("s1"));

  // A message as long as a frame may be stays one bounded line.
  const std::string long_message(100'000, 'x');
  e = DeliverText(Frame("error", R"({"code":"c\nX","message":")" + long_message + R"("})"));
  ASSERT_EQ(e.lines.size(), 1u);
  EXPECT_LT(e.lines[0].size(), 4'200u);
  EXPECT_NE(e.lines[0].find("Error from server: cX - xxxx"), std::string::npos);
  EXPECT_NE(e.lines[0].find("...(truncated)"), std::string::npos);
}

}  // namespace
}  // namespace qv::signaling
