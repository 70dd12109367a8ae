#include "webrtc/pq_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "channels/fake_data_channel.h"
#include "core/fake_clock.h"
#include "core/log.h"
#include "identity/pqsession/initiator_test_util.h"
#include "identity/pqsession/record_testing.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "webrtc/stack_config.h"

namespace qv::webrtc {
namespace {

using pqsession::Direction;
using pqsession::RecordTestPeer;
using testing::FakeDataChannel;
using ::testing::HasSubstr;

using test::LogCapture;

class PQGateTest : public ::testing::Test {
 public:
  PQGateTest() : signer_(pqsession::NewEphemeralSigner().value()) {
    browser_cfg_.mode = "webrtc";
    browser_cfg_.session_id = "sess-1";
    browser_cfg_.generation = 7;
    browser_cfg_.fp_browser = std::string(32, 'B');
    browser_cfg_.fp_host = std::string(32, 'H');
    browser_cfg_.channels.assign(kSealedLabels.begin(), kSealedLabels.end());
  }
  ~PQGateTest() override {
    if (gate_) gate_->Close();
  }

  std::shared_ptr<PQGate> MakeGate() {
    PQGateOptions o;
    o.cfg = {.session_id = "sess-1",
             .generation = 7,
             .operator_key = op_.public_key(),
             .signer = signer_};
    o.fingerprints = [this]() -> Result<std::pair<std::string, std::string>> {
      if (!fingerprint_error_.empty()) return Fail(Error::New(fingerprint_error_));
      return std::pair{browser_cfg_.fp_browser, browser_cfg_.fp_host};
    };
    o.teardown = [this] { ++teardowns_; };
    o.remote_max_message_size = [this] { return max_message_size_; };
    o.post = [](std::function<void()> fn) { fn(); };
    o.tune_responder = [this](pqsession::ResponderConfig& rc) { rc.clock = &clock_; };
    gate_ = PQGate::Make(clock_, std::move(o));
    return gate_;
  }

  // Routes a new channel; accepted sealed channels are collected in order.
  std::shared_ptr<FakeDataChannel> Route(const std::string& label,
                                         ReadyState state = ReadyState::kOpen) {
    auto ch = std::make_shared<FakeDataChannel>(label, state);
    gate_->Route(ch, [this](std::shared_ptr<DataChannel> c) {
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(c));
    });
    return ch;
  }

  // pq_init on `pq`; returns pq_resp.
  std::string SendInit(FakeDataChannel& pq) {
    pq.Deliver(true, browser_.Init());
    auto sent = pq.sent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? std::string() : sent.back().bytes;
  }
  void Establish(FakeDataChannel& pq) {
    std::string resp = SendInit(pq);
    browser_.Accept(resp, browser_cfg_, op_.spki());
    pq.Deliver(true, browser_.Fin(op_));
    ASSERT_EQ(gate_->State(), PQState::kEstablished);
  }

  // The browser's record for `label`.
  std::string Seal(const std::string& label, std::uint8_t type, std::string_view payload) {
    auto& s = browser_sealers_[label];
    if (!s) {
      s = RecordTestPeer::MakeSealer(browser_.keys, Direction::kBrowserToHost, label).value();
    }
    return s->Seal(type, payload).value();
  }
  pqsession::OpenedRecord Open(const std::string& label, std::string_view record) {
    auto& o = browser_openers_[label];
    if (!o) {
      o = RecordTestPeer::MakeOpener(browser_.keys, Direction::kHostToBrowser, label,
                                     label != "control_fast", clock_)
              .value();
    }
    auto got = o->Open(record);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(pqsession::OpenedRecord{});
  }
  std::vector<std::shared_ptr<DataChannel>> Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::string FailureLine(std::string_view code, std::string_view reason) {
    return "[PQ] session layer failed mode=webrtc generation=7 code=" + std::string(code) +
           " reason=" + std::string(reason) + ": closing the connection";
  }

  LogCapture logs_;
  FakeClock clock_;
  pqsession::testing::OperatorPair op_;
  std::shared_ptr<pqsession::EphemeralSigner> signer_;
  pqsession::ResponderConfig browser_cfg_;
  pqsession::testing::Browser browser_;
  std::map<std::string, std::unique_ptr<pqsession::Sealer>> browser_sealers_;
  std::map<std::string, std::unique_ptr<pqsession::Opener>> browser_openers_;
  std::string fingerprint_error_;
  std::uint64_t max_message_size_ = 262144;
  std::atomic<int> teardowns_{0};
  std::shared_ptr<PQGate> gate_;
  std::mutex mu_;
  std::vector<std::shared_ptr<DataChannel>> accepted_;
};

TEST_F(PQGateTest, HandsProtectedChannelsOverAfterTheHandshakeInArrivalOrder) {
  MakeGate();
  auto reliable = Route("control_reliable");
  auto files = Route("files");
  auto pq = Route("pq");
  std::string resp = SendInit(*pq);
  EXPECT_EQ(gate_->State(), PQState::kWaitFin);
  EXPECT_TRUE(Accepted().empty());
  browser_.Accept(resp, browser_cfg_, op_.spki());
  // Records that arrive before the handshake ends wait for the consumer.
  reliable->Deliver(false, Seal("control_reliable", pqsession::kRecordText, "early-1"));
  reliable->Deliver(false, Seal("control_reliable", pqsession::kRecordBinary, "early-2"));
  pq->Deliver(true, browser_.Fin(op_));

  ASSERT_EQ(gate_->State(), PQState::kEstablished);
  EXPECT_TRUE(pq->closed()) << "the host closes pq once the handshake is over";
  EXPECT_TRUE(logs_.Has("[PQ] session layer established mode=webrtc generation=7"));
  auto acc = Accepted();
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[0]->Label(), "control_reliable");
  EXPECT_EQ(acc[1]->Label(), "files");

  std::vector<std::pair<bool, std::string>> got;
  acc[0]->OnMessage([&](bool text, std::string_view b) { got.emplace_back(text, b); });
  reliable->Deliver(false, Seal("control_reliable", pqsession::kRecordBinary, "late"));
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair{true, std::string("early-1")},
                                          std::pair{false, std::string("early-2")},
                                          std::pair{false, std::string("late")}));

  ASSERT_TRUE(acc[1]->SendText("to-browser").has_value());
  ASSERT_TRUE(acc[1]->Send(std::string("\x00\x01", 2)).has_value());
  auto sent = files->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].text) << "records always travel as binary messages";
  auto r0 = Open("files", sent[0].bytes);
  EXPECT_EQ(r0.type, pqsession::kRecordText);
  EXPECT_EQ(r0.payload, "to-browser");
  auto r1 = Open("files", sent[1].bytes);
  EXPECT_EQ(r1.type, pqsession::kRecordBinary);
  EXPECT_EQ(r1.payload, std::string("\x00\x01", 2));

  // The gate keeps the sealed channels alive for their raw channels, even
  // when the consumer keeps only its handler.
  std::weak_ptr<DataChannel> weak = acc[1];
  {
    std::lock_guard lock(mu_);
    accepted_.clear();
  }
  acc.clear();
  ASSERT_NE(weak.lock(), nullptr);
  int echoed = 0;
  weak.lock()->OnMessage([&](bool, std::string_view) { ++echoed; });
  files->Deliver(false, Seal("files", pqsession::kRecordText, "kept"));
  EXPECT_EQ(echoed, 1);

  // A protected channel opened after establishment is handed over at once.
  Route("clipboard");
  EXPECT_EQ(Accepted().size(), 1u);
  EXPECT_EQ(teardowns_.load(), 0);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "every gate timer stops at establishment";
}

TEST_F(PQGateTest, UnknownLabelIsClosedAndTheSessionGoesOn) {
  MakeGate();
  auto video = Route("video");
  EXPECT_TRUE(video->closed());
  EXPECT_TRUE(logs_.Has("[PQ] refused data channel label=\"video\""));
  EXPECT_FALSE(gate_->Failed());
  EXPECT_EQ(teardowns_.load(), 0);
}

// Every failure row of the gate: what the viewer does, the code and reason
// logged, and whether a "pq_error" goes back on "pq".
TEST_F(PQGateTest, FailuresCloseTheConnectionWithTheirCode) {
  struct Case {
    const char* name;
    std::function<void(PQGateTest&, FakeDataChannel& pq)> run;
    std::string code;
    std::string reason;  // prefix
    bool pq_error_sent;
  };
  const Case kCases[] = {
      {"second pq channel", [](PQGateTest& t, FakeDataChannel&) { t.Route("pq"); }, "pq_malformed",
       "second pq channel", false},
      {"second protected label",
       [](PQGateTest& t, FakeDataChannel&) {
         t.Route("control_reliable");
         t.Route("control_reliable");
       },
       "pq_malformed", "second channel control_reliable", false},
      {"binary pq message",
       [](PQGateTest&, FakeDataChannel& pq) { pq.Deliver(false, "{\"type\":\"pq_init\"}"); },
       "pq_malformed", "pq message not text or too large", false},
      {"pq message of 3073 bytes",
       [](PQGateTest&, FakeDataChannel& pq) { pq.Deliver(true, std::string(3073, ' ')); },
       "pq_malformed", "pq message not text or too large", false},
      {"pq message of 3072 bytes is read",
       [](PQGateTest&, FakeDataChannel& pq) { pq.Deliver(true, std::string(3072, ' ')); },
       "pq_malformed", "unexpected ", true},
      {"viewer pq_error",
       [](PQGateTest&, FakeDataChannel& pq) {
         pq.Deliver(true, R"({"type":"pq_error","code":"pq_bad_mac"})");
       },
       "", "browser pq_error pq_bad_mac", false},
      {"viewer pq_error with an unknown code",
       [](PQGateTest&, FakeDataChannel& pq) {
         pq.Deliver(true, R"({"type":"pq_error","code":"nope"})");
       },
       "", "browser pq_error ", false},
      {"fingerprints unavailable",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.fingerprint_error_ = "descriptions not set";
         pq.Deliver(true, t.browser_.Init());
       },
       "pq_malformed", "fingerprints: descriptions not set", true},
      {"wrong suite",
       [](PQGateTest& t, FakeDataChannel& pq) {
         auto v = t.browser_.InitValue();
         v["suite"] = "x25519-hkdf256-aes128gcm";
         pq.Deliver(true, json::Write(v));
       },
       "pq_unsupported_suite", "pqsession:", true},
      {"pq_init twice",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.SendInit(pq);
         pq.Deliver(true, t.browser_.Init());
       },
       "pq_malformed", "unexpected pq_init", true},
      {"pq_fin before pq_init",
       [](PQGateTest&, FakeDataChannel& pq) {
         pq.Deliver(true, pqsession::testing::Browser::FinWith(std::string(64, 's'),
                                                               std::string(32, 'm')));
       },
       "pq_malformed", "unexpected pq_fin", true},
      {"tampered pq_fin MAC",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.browser_.Accept(t.SendInit(pq), t.browser_cfg_, t.op_.spki());
         pq.Deliver(true, pqsession::testing::Browser::FinWith(
                              t.op_.Sign(pqsession::OperatorStatement(t.browser_.th)),
                              std::string(32, 'm')));
       },
       "pq_bad_mac", "pqsession:", true},
      {"pq_fin signed by another operator",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.browser_.Accept(t.SendInit(pq), t.browser_cfg_, t.op_.spki());
         pqsession::testing::OperatorPair other;
         pq.Deliver(true, t.browser_.Fin(other));
       },
       "pq_bad_signature", "pqsession:", true},
      {"pq_resp cannot be sent",
       [](PQGateTest& t, FakeDataChannel& pq) {
         pq.FailSends("sctp: gone");
         pq.Deliver(true, t.browser_.Init());
       },
       "pq_malformed", "send pq_resp: sctp: gone", false},
      {"silent pq: 10 s after it opened",
       [](PQGateTest& t, FakeDataChannel&) {
         t.clock_.Advance(std::chrono::milliseconds(9999));
         ASSERT_FALSE(t.gate_->Failed());
         t.clock_.Advance(std::chrono::milliseconds(1));
       },
       "pq_timeout", "timeout", false},
      {"no pq_fin: 10 s after pq_resp",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.clock_.Advance(std::chrono::seconds(5));
         t.SendInit(pq);
         t.clock_.Advance(std::chrono::milliseconds(9999));
         ASSERT_FALSE(t.gate_->Failed());
         t.clock_.Advance(std::chrono::milliseconds(1));
       },
       "pq_timeout", "timeout", false},
      {"pq after the first protected channel: 20 s overall",
       [](PQGateTest& t, FakeDataChannel& pq) {
         t.browser_.Accept(t.SendInit(pq), t.browser_cfg_, t.op_.spki());
         // Steps each within their 10 s, the whole beyond 20 s.
         t.clock_.Advance(std::chrono::seconds(9));
         ASSERT_FALSE(t.gate_->Failed());
         t.clock_.Advance(std::chrono::seconds(11));
       },
       "pq_timeout", "timeout", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    teardowns_ = 0;
    browser_ = pqsession::testing::Browser{};
    fingerprint_error_.clear();
    MakeGate();
    auto pq = Route("pq");
    c.run(*this, *pq);
    EXPECT_TRUE(gate_->Failed());
    EXPECT_EQ(gate_->State(), PQState::kFailed);
    EXPECT_EQ(teardowns_.load(), 1);
    EXPECT_TRUE(logs_.Has(
        FailureLine(c.code, c.reason).substr(0, FailureLine(c.code, c.reason).find(": closing"))))
        << FailureLine(c.code, c.reason);
    bool sent_error = false;
    for (const auto& m : pq->sent()) {
      if (m.bytes.find("\"pq_error\"") != std::string::npos) {
        sent_error = true;
        EXPECT_EQ(m.bytes, pqsession::ErrorMessage(c.code));
      }
    }
    EXPECT_EQ(sent_error, c.pq_error_sent);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    // A failed gate closes every channel that comes later and fails once.
    auto late = Route("files");
    EXPECT_TRUE(late->closed());
    EXPECT_EQ(teardowns_.load(), 1);
    gate_->Close();
  }
}

TEST_F(PQGateTest, ViewerThatNeverOpensPQFailsTwentySecondsAfterItsFirstChannel) {
  MakeGate();
  auto reliable = Route("control_reliable");
  clock_.Advance(std::chrono::milliseconds(19999));
  EXPECT_FALSE(gate_->Failed());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate_->Failed());
  EXPECT_TRUE(logs_.Has(FailureLine("pq_timeout", "timeout")));
  EXPECT_TRUE(reliable->closed()) << "channels still pending are closed";
  EXPECT_EQ(teardowns_.load(), 1);
}

TEST_F(PQGateTest, PQOpenedAfterTheHandshakeIsASecondPQChannel) {
  MakeGate();
  auto pq = Route("pq");
  Establish(*pq);
  Route("pq");
  EXPECT_TRUE(logs_.Has(FailureLine("pq_malformed", "second pq channel")));
}

TEST_F(PQGateTest, BufferLimitsBeforeAttach) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> messages;  // label, bytes
    bool fails;
    std::string label;
  };
  const Case kCases[] = {
      {"64 messages", {{"files", 64}}, false, ""},
      {"65 messages", {{"files", 65}}, true, "files"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MakeGate();
    auto ch = Route(c.messages[0].first);
    for (std::size_t i = 0; i < c.messages[0].second; ++i) ch->Deliver(false, "x");
    EXPECT_EQ(gate_->Failed(), c.fails);
    if (c.fails) {
      EXPECT_TRUE(logs_.Has(FailureLine("pq_malformed", "buffer limit on files")));
    }
    gate_->Close();
  }
  // Bytes: exactly 256 KiB on one channel passes, one byte more fails.
  MakeGate();
  auto files = Route("files");
  files->Deliver(false, std::string(kChannelBufferBytes - 1, 'x'));
  files->Deliver(false, "y");
  EXPECT_FALSE(gate_->Failed());
  files->Deliver(false, "z");
  EXPECT_TRUE(gate_->Failed());
  gate_->Close();
  // Over the gate: 512 KiB in total passes, one byte more fails.
  MakeGate();
  auto a = Route("files");
  auto b = Route("commands");
  auto c = Route("clipboard");
  a->Deliver(false, std::string(kChannelBufferBytes, 'a'));
  b->Deliver(false, std::string(kChannelBufferBytes - 1, 'b'));
  c->Deliver(false, "c");
  EXPECT_FALSE(gate_->Failed());
  c->Deliver(false, "d");
  EXPECT_TRUE(gate_->Failed());
  EXPECT_TRUE(logs_.Has(FailureLine("pq_malformed", "buffer limit on clipboard")));
}

TEST_F(PQGateTest, DrainingGivesBufferedBytesBackToTheGate) {
  MakeGate();
  auto pq = Route("pq");
  auto files = Route("files");
  Establish(*pq);
  // Nothing attached yet: buffer records, drain, then buffer as much again.
  auto acc = Accepted();
  ASSERT_EQ(acc.size(), 1u);
  std::string big(200000, 'q');
  files->Deliver(false, Seal("files", pqsession::kRecordBinary, big));
  int delivered = 0;
  acc[0]->OnMessage([&](bool, std::string_view b) { delivered += b == big; });
  EXPECT_EQ(delivered, 1);
  auto clip = Route("commands");
  clip->Deliver(false, Seal("commands", pqsession::kRecordBinary, std::string(200000, 'w')));
  clip->Deliver(false, Seal("commands", pqsession::kRecordBinary, std::string(50000, 'w')));
  EXPECT_FALSE(gate_->Failed());
}

TEST_F(PQGateTest, ProtectedChannelInputRules) {
  struct Case {
    const char* name;
    std::string label;
    std::function<void(PQGateTest&, FakeDataChannel&)> run;
    std::string failure_reason;  // empty: the gate stays up
    int delivered;
  };
  const Case kCases[] = {
      {"text message on control_fast", "control_fast",
       [](PQGateTest&, FakeDataChannel& ch) { ch.Deliver(true, "{\"t\":\"mm\"}"); },
       "unsealed message on control_fast", 0},
      {"garbage record", "files",
       [](PQGateTest&, FakeDataChannel& ch) { ch.Deliver(false, std::string(40, '\x01')); },
       "record rejected on files", 0},
      {"record sealed for another channel", "files",
       [](PQGateTest& t, FakeDataChannel& ch) {
         ch.Deliver(false, t.Seal("commands", pqsession::kRecordBinary, "x"));
       },
       "record rejected on files", 0},
      {"replay on control_fast is dropped", "control_fast",
       [](PQGateTest& t, FakeDataChannel& ch) {
         auto rec = t.Seal("control_fast", pqsession::kRecordText, "{}");
         ch.Deliver(false, rec);
         ch.Deliver(false, rec);
       },
       "", 1},
      // An ordered channel cannot see a legitimate repeat: its record layer
      // refuses the replay outright.
      {"replay on files (ordered) is refused", "files",
       [](PQGateTest& t, FakeDataChannel& ch) {
         auto rec = t.Seal("files", pqsession::kRecordText, "{}");
         ch.Deliver(false, rec);
         ch.Deliver(false, rec);
       },
       "record rejected on files", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    browser_ = pqsession::testing::Browser{};
    browser_sealers_.clear();
    MakeGate();
    auto pq = Route("pq");
    auto ch = Route(c.label);
    Establish(*pq);
    int delivered = 0;
    Accepted().back()->OnMessage([&](bool, std::string_view) { ++delivered; });
    c.run(*this, *ch);
    EXPECT_EQ(delivered, c.delivered);
    if (c.failure_reason.empty()) {
      EXPECT_FALSE(gate_->Failed());
    } else {
      EXPECT_TRUE(logs_.Has(FailureLine("pq_malformed", c.failure_reason)));
    }
    gate_->Close();
    accepted_.clear();
  }
}

TEST_F(PQGateTest, SendsAreCheckedAgainstTheRemoteMaxMessageSize) {
  MakeGate();
  auto pq = Route("pq");
  auto files = Route("files");
  Establish(*pq);
  auto ch = Accepted().at(0);
  // A full record payload plus the 27 bytes of record overhead would not fit
  // a 262144-byte remote limit: that one send is refused, the gate stays up.
  auto too_big = ch->Send(std::string(pqsession::kMaxRecordPayload, 'x'));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(Is(too_big.error(), ErrRecordTooLargeForPeer()));
  EXPECT_FALSE(gate_->Failed());
  EXPECT_TRUE(files->sent().empty());
  const std::size_t fits = 262144 - pqsession::kRecordOverhead;
  ASSERT_TRUE(ch->Send(std::string(fits, 'y')).has_value());
  ASSERT_EQ(files->sent().size(), 1u);
  EXPECT_EQ(files->sent()[0].bytes.size(), 262144u);
  EXPECT_EQ(Open("files", files->sent()[0].bytes).payload, std::string(fits, 'y'));
  // A smaller remote limit is honoured too.
  max_message_size_ = 1000;
  EXPECT_FALSE(ch->SendText(std::string(1000, 'z')).has_value());
  EXPECT_TRUE(ch->SendText(std::string(1000 - pqsession::kRecordOverhead, 'z')).has_value());
  EXPECT_FALSE(gate_->Failed());
}

// The host's stack advertises a max-message-size that carries the largest
// record: the viewer's largest payload arrives whole, and the host's largest
// reaches a viewer that advertises the same; one byte more is refused by the
// sealer on either side, and the gate stays up.
TEST_F(PQGateTest, TheLargestRecordFitsTheAdvertisedMaxMessageSizeBothWays) {
  FakeClock stack_clock;
  StackOptions so;
  so.clock = &stack_clock;
  auto stack = NewRTCStack(std::move(so));
  ASSERT_TRUE(stack.has_value()) << stack.error().Text();
  const std::uint64_t advertised = stack->config.max_message_size;

  MakeGate();
  auto pq = Route("pq");
  auto files = Route("files");
  Establish(*pq);
  auto ch = Accepted().at(0);
  std::vector<std::string> got;
  ch->OnMessage([&](bool, std::string_view b) { got.emplace_back(b); });

  const std::string largest(pqsession::kMaxRecordPayload, 'v');
  const std::string in = Seal("files", pqsession::kRecordBinary, largest);
  EXPECT_LE(in.size(), advertised);
  files->Deliver(false, in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], largest);
  auto over = browser_sealers_["files"]->Seal(pqsession::kRecordBinary, largest + "v");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), pqsession::ErrPayloadTooLarge()));

  max_message_size_ = advertised;
  ASSERT_TRUE(ch->Send(largest).has_value());
  ASSERT_EQ(files->sent().size(), 1u);
  EXPECT_LE(files->sent()[0].bytes.size(), advertised);
  EXPECT_EQ(Open("files", files->sent()[0].bytes).payload, largest);
  EXPECT_FALSE(ch->Send(largest + "h").has_value());
  EXPECT_EQ(files->sent().size(), 1u);
  EXPECT_FALSE(gate_->Failed());
}

TEST_F(PQGateTest, SendAfterFailureOrCloseIsRefusedWithoutFailing) {
  MakeGate();
  auto pq = Route("pq");
  auto files = Route("files");
  Establish(*pq);
  auto ch = Accepted().at(0);
  gate_->Close();
  gate_->Close();  // idempotent
  auto got = ch->Send("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrPQNotEstablished()));
  EXPECT_EQ(teardowns_.load(), 0) << "close ends timers and keys, it does not tear down";
  EXPECT_FALSE(logs_.Has("session layer failed"));
}

TEST_F(PQGateTest, SendFailureFailsTheGate) {
  MakeGate();
  auto pq = Route("pq");
  auto files = Route("files");
  Establish(*pq);
  files->FailSends("sctp: stream reset");
  EXPECT_FALSE(Accepted().at(0)->Send("x").has_value());
  EXPECT_TRUE(logs_.Has(FailureLine("pq_malformed", "send files: sctp: stream reset")));
  EXPECT_EQ(teardowns_.load(), 1);
}

TEST_F(PQGateTest, HandshakeOnTheGatesOwnTask) {
  PQGateOptions o;
  o.cfg = {
      .session_id = "sess-1", .generation = 7, .operator_key = op_.public_key(), .signer = signer_};
  o.fingerprints = [this]() -> Result<std::pair<std::string, std::string>> {
    return std::pair{browser_cfg_.fp_browser, browser_cfg_.fp_host};
  };
  o.teardown = [this] { ++teardowns_; };
  gate_ = PQGate::Make(clock_, std::move(o));
  auto pq = Route("pq");
  pq->Deliver(true, browser_.Init());
  // The answer is sent from the gate's task; wait for it with a bound.
  EXPECT_TRUE(test::WaitUntil([&] { return !pq->sent().empty(); }));
  ASSERT_EQ(pq->sent().size(), 1u);
  EXPECT_EQ(pqsession::MessageType(pq->sent()[0].bytes), "pq_resp");
  // The task that answered holds the gate until it returns; wait for it, so
  // the gate and its keys end on this thread and not behind the test's back.
  EXPECT_TRUE(test::WaitUntil([&] { return gate_.use_count() == 1; }));
}

}  // namespace
}  // namespace qv::webrtc
