#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/store.h"
#include "identity/pqsession/signer.h"
#include "platform/keystore/fake_keystore.h"
#include "signaling/client.h"
#include "signaling/client_test_fixture.h"
#include "signaling/fake_transport.h"
#include "testing/log_capture.h"

namespace qv::signaling {

// What "session_created" will do, and a bounded wait for the proof tasks.
class HostProofTestAccess {
 public:
  static void Start(Client& c, const std::string& session_id, const std::string& challenge) {
    c.StartHostProof(session_id, challenge);
  }
  static void Reset(Client& c, std::optional<std::vector<std::string>> modes) {
    c.ResetComputerState(modes);
  }
  // Waits in real time until no proof task is running.
  static bool AwaitIdle(Client& c) {
    std::unique_lock lock(c.mu_);
    return c.proof_ended_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return c.proofs_running_.empty(); });
  }
};

namespace {

using namespace std::chrono_literals;
using Access = ClientTestAccess;
using Proof = HostProofTestAccess;
using testing_fixture::ClientTest;

constexpr char kKFP[] = "KFPTESTKFPTESTKFPTESTKFPTE";
constexpr char kPublicKeyB64[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr char kSignatureB64[] =
    "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg==";

// One answer of the scripted prover.
struct Step {
  std::optional<Error> err;  // none: a proof
  bool answer_late = false;  // answers only once its context has ended
  bool hold = false;         // answers once Release is called
};

// Answers its steps in order, the last one ever after, and records when and
// with what it was called.
class ScriptedProver final : public hostkey::Prover {
 public:
  ScriptedProver(Clock& clock, std::vector<Step> steps) : clock_(clock), steps_(std::move(steps)) {}

  std::string_view Alg() const override { return "Ed25519"; }

  Result<hostkey::Proof> Prove(const Context& ctx, const hostkey::ProofParams& params) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = clock_.Monotonic();
      offsets_.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - *first_));
      params_.push_back(params);
      step = steps_[std::min(offsets_.size(), steps_.size()) - 1];
      cv_.notify_all();
    }
    if (step.answer_late) ctx.Done().Wait();
    if (step.hold) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    if (step.err) return Fail(*step.err);
    return hostkey::Proof{.alg = "Ed25519",
                          .public_key = std::string(32, '\x01'),
                          .signature = std::string(64, '\x02'),
                          .kfp = kKFP,
                          .console_session = std::nullopt};
  }

  bool AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return offsets_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::chrono::seconds> Offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  std::vector<hostkey::ProofParams> Params() {
    std::lock_guard lock(mu_);
    return params_;
  }

 private:
  Clock& clock_;
  const std::vector<Step> steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::MonoTime> first_;
  std::vector<std::chrono::seconds> offsets_;
  std::vector<hostkey::ProofParams> params_;
  bool released_ = false;
};

class HostProofTest : public ClientTest {
 protected:
  std::shared_ptr<ScriptedProver> UseProver(std::vector<Step> steps) {
    auto prover = std::make_shared<ScriptedProver>(clock_, std::move(steps));
    client_->SetHostProver(prover, nullptr);
    return prover;
  }
};

const Error kBoom = Error::New("boom");

TEST_F(HostProofTest, RetriesWithinTheBudgetAndStopsOnKeyStorageErrors) {
  // A clock step the test takes once the proof task waits on the clock:
  // after `log` when given, and after the prover's `calls`-th call.
  struct Advance {
    std::string log;
    std::size_t calls;
    std::chrono::seconds by;
  };
  const std::string kRetry = "[HOSTKEY] proof attempt %d failed, retry in %s: boom";
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<Advance> advances;
    std::vector<std::chrono::seconds> attempts;
    std::string last_line;
    std::string proven;
  } kCases[] = {
      {"fails every time: the budget ends it",
       {{kBoom}},
       {{Sprintf(kRetry, 1, "1s"), 1, 1s},
        {Sprintf(kRetry, 2, "2s"), 2, 2s},
        {Sprintf(kRetry, 3, "4s"), 3, 4s},
        {Sprintf(kRetry, 4, "8s"), 4, 8s},
        {Sprintf(kRetry, 5, "16s"), 5, 16s},
        {Sprintf(kRetry, 6, "16s"), 6, 16s}},
       {0s, 1s, 3s, 7s, 15s, 31s, 47s},
       "[HOSTKEY] no proof (attempt 7): boom",
       ""},
      {"no key storage",
       {{hostkey::ErrNoKeyStorage()}},
       {},
       {0s},
       "[HOSTKEY] no proof (attempt 1): hostkey: no key storage on this platform",
       ""},
      {"statement refused, wrapped",
       {{Errorf("%w: bad host_challenge", hostkey::ErrStatementRefused())}},
       {},
       {0s},
       "[HOSTKEY] no proof (attempt 1): hostkey: statement refused: bad host_challenge",
       ""},
      {"key storage not ours",
       {{hostkey::ErrKeyStorageNotOurs()}},
       {},
       {0s},
       "[HOSTKEY] no proof (attempt 1): hostkey: key storage is not ours",
       ""},
      {"key unavailable is retried",
       {{hostkey::ErrKeyUnavailable()}, {}},
       {{"[HOSTKEY] proof attempt 1 failed, retry in 1s: hostkey: key unavailable", 1, 1s}},
       {0s, 1s},
       Sprintf("[HOSTKEY] proof sent kfp=%s in 1000 ms (attempt 2)", kKFP),
       kKFP},
      {"fails twice, then proves",
       {{kBoom}, {kBoom}, {}},
       {{Sprintf(kRetry, 1, "1s"), 1, 1s}, {Sprintf(kRetry, 2, "2s"), 2, 2s}},
       {0s, 1s, 3s},
       Sprintf("[HOSTKEY] proof sent kfp=%s in 3000 ms (attempt 3)", kKFP),
       kKFP},
      {"a proof after its deadline is too late",
       {{std::nullopt, true, false}, {}},
       {{"", 1, 10s}, {"[HOSTKEY] proof attempt 1 failed, retry in 1s: proof too late", 1, 1s}},
       {0s, 11s},
       Sprintf("[HOSTKEY] proof sent kfp=%s in 11000 ms (attempt 2)", kKFP),
       kKFP},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    client_.reset();
    NewClient();
    auto prover = UseProver(c.steps);
    Access::SetSession(*client_, "s1");
    Proof::Start(*client_, "s1", "challenge-1");
    for (const Advance& a : c.advances) {
      if (!a.log.empty()) {
        ASSERT_TRUE(log.Await(a.log)) << log.Text();
      }
      ASSERT_TRUE(prover->AwaitCalls(a.calls));
      ASSERT_TRUE(clock_.AwaitPendingTimers(1));
      clock_.Advance(a.by);
    }
    ASSERT_TRUE(log.Await(c.last_line)) << log.Text();
    ASSERT_TRUE(Proof::AwaitIdle(*client_));
    EXPECT_EQ(prover->Offsets(), c.attempts);
    EXPECT_EQ(client_->ProvenKFP(), c.proven);
    EXPECT_EQ(log.Count("[HOSTKEY] no proof"), c.proven.empty() ? 1 : 0);
  }
}

TEST_F(HostProofTest, SendsTheProofOfTheSessionAndNeverLogsIt) {
  auto prover = UseProver({{}});
  auto link = Connected();
  // The prover's algorithm goes out with the registration.
  EXPECT_NE(link->Written()[0].find(R"("host_key_alg":"Ed25519")"), std::string::npos);
  Access::SetSession(*client_, "s1");
  Proof::Start(*client_, "s1", "q83vEjRWeJo-challenge-1");
  ASSERT_TRUE(link->AwaitWritten(2));
  EXPECT_EQ(link->Written()[1], std::string(R"({"type":"host_proof","payload":{"alg":"Ed25519",)") +
                                    R"("public_key":")" + kPublicKeyB64 + R"(","signature":")" +
                                    kSignatureB64 + R"("}})");
  ASSERT_EQ(prover->Params().size(), 1u);
  const hostkey::ProofParams p = prover->Params()[0];
  EXPECT_EQ(p.origin, "example.test");
  EXPECT_EQ(p.session_id, "s1");
  EXPECT_EQ(p.instance_id, client_->InstanceID());
  EXPECT_EQ(p.challenge, "q83vEjRWeJo-challenge-1");
  ASSERT_TRUE(Proof::AwaitIdle(*client_));
  EXPECT_EQ(client_->ProvenKFP(), kKFP);
  // The next signaling session starts without a proven key.
  Proof::Reset(*client_, std::nullopt);
  EXPECT_EQ(client_->ProvenKFP(), "");
  EXPECT_TRUE(client_->EnrollModes().empty());
  EXPECT_FALSE(log_.Has(kSignatureB64));
  EXPECT_FALSE(log_.Has("q83vEjRWeJo"));
}

TEST_F(HostProofTest, TheHostKeysProofVerifiesUnderItsPublicKey) {
  auto store = std::make_shared<hostkey::KeychainItemStore>(
      std::make_shared<platform::FakeKeyStore>(), "com.example.host.hostkey");
  client_->SetHostProver(std::make_shared<hostkey::LocalProver>(
      store, [] { return std::string("0123456789abcdef0123456789abcdef"); }, nullptr, &clock_));
  auto link = Connected();
  Access::SetSession(*client_, "s1");
  Proof::Start(*client_, "s1", "q83vEjRWeJo-challenge-1");
  ASSERT_TRUE(link->AwaitWritten(2));
  auto m = DecodeMessage(link->Written()[1]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, "host_proof");
  auto p = DecodePayload<HostProofPayload>(m->payload);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->alg, "Ed25519");
  auto public_key = Base64StdDecode(p->public_key);
  auto signature = Base64StdDecode(p->signature);
  ASSERT_TRUE(public_key.has_value() && signature.has_value());
  const hostkey::ProofParams params{.origin = "example.test",
                                    .session_id = "s1",
                                    .instance_id = client_->InstanceID(),
                                    .challenge = "q83vEjRWeJo-challenge-1"};
  const std::string kfp = hostkey::Fingerprint(*public_key);
  EXPECT_TRUE(
      pqsession::VerifyEd25519(*public_key, hostkey::ProofStatement(params, kfp), *signature));
  ASSERT_TRUE(Proof::AwaitIdle(*client_));
  EXPECT_EQ(client_->ProvenKFP(), kfp);
  // The same key signs the post-quantum handshakes.
  ASSERT_NE(client_->PQPrimary(), nullptr);
  EXPECT_EQ(client_->PQPrimary()->PQSessionKey(Context::Background()), *public_key);
}

TEST_F(HostProofTest, RegistrationWithoutProverHasNoKeyAlgorithm) {
  auto link = Connected();
  EXPECT_EQ(link->Written()[0].find("host_key_alg"), std::string::npos);
}

TEST_F(HostProofTest, AProofForASessionNoLongerCurrentIsDropped) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool while_proving;  // else during the retry wait
    bool close;          // else a new signaling session
  } kCases[] = {
      {"new session during the retry wait", {{kBoom}, {}}, false, false},
      {"new session while proving", {{std::nullopt, false, true}}, true, false},
      {"client closed during the retry wait", {{kBoom}, {}}, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    client_.reset();
    NewClient();
    auto prover = UseProver(c.steps);
    Access::SetSession(*client_, "s1");
    Proof::Start(*client_, "s1", "challenge-1");
    ASSERT_TRUE(prover->AwaitCalls(1));
    if (!c.while_proving) {
      ASSERT_TRUE(log.Await("[HOSTKEY] proof attempt 1 failed, retry in 1s: boom"));
      ASSERT_TRUE(clock_.AwaitPendingTimers(1));
    }
    if (c.close) {
      client_->Close();
    } else {
      Access::SetSession(*client_, "s2");
    }
    prover->Release();
    clock_.Advance(1s);
    ASSERT_TRUE(Proof::AwaitIdle(*client_));
    EXPECT_EQ(prover->Offsets().size(), 1u);
    EXPECT_EQ(client_->ProvenKFP(), "");
    EXPECT_FALSE(log.Has("proof sent"));
    EXPECT_FALSE(log.Has("no proof"));
  }
}

TEST_F(HostProofTest, ARepeatedChallengeIsAnsweredByTheProofUnderWay) {
  auto prover = UseProver({{std::nullopt, false, true}});
  Access::SetSession(*client_, "s1");
  Proof::Start(*client_, "s1", "challenge-1");
  ASSERT_TRUE(prover->AwaitCalls(1));
  Proof::Start(*client_, "s1", "challenge-1");
  EXPECT_TRUE(
      log_.Has("[HOSTKEY] repeated host challenge for session s1: the proof under way "
               "answers it"));
  // A new challenge is a new question.
  Proof::Start(*client_, "s1", "challenge-2");
  ASSERT_TRUE(prover->AwaitCalls(2));
  prover->Release();
  ASSERT_TRUE(Proof::AwaitIdle(*client_));
  ASSERT_EQ(prover->Params().size(), 2u);
  EXPECT_EQ(prover->Params()[0].challenge, "challenge-1");
  EXPECT_EQ(prover->Params()[1].challenge, "challenge-2");
  EXPECT_EQ(log_.Count("[HOSTKEY] proof sent"), 2);
}

TEST_F(HostProofTest, NothingToProve) {
  const struct {
    const char* name;
    const char* url;
    bool prover;
    const char* session;
    const char* challenge;
    const char* line;
  } kCases[] = {
      {"no challenge", "wss://example.test/ws", true, "s1", "", nullptr},
      {"no session id", "wss://example.test/ws", true, "", "challenge-1", nullptr},
      {"no prover", "wss://example.test/ws", false, "s1", "challenge-1", nullptr},
      {"no host in the URL", "wss:///ws", true, "s1", "challenge-1",
       "[HOSTKEY] no proof: hostkey: server URL has no host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Client client(c.url, AgentInfo{}, dialer_, clock_);
    auto prover = std::make_shared<ScriptedProver>(clock_, std::vector<Step>{{}});
    if (c.prover) client.SetHostProver(prover, nullptr);
    Access::SetSession(client, c.session);
    Proof::Start(client, c.session, c.challenge);
    ASSERT_TRUE(Proof::AwaitIdle(client));
    EXPECT_TRUE(prover->Offsets().empty());
    EXPECT_EQ(log.Lines().size(), c.line ? 1u : 0u) << log.Text();
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }
    EXPECT_EQ(client.ProvenKFP(), "");
  }
}

TEST_F(HostProofTest, ComputerStateIsKeptAndHandedOnAndBadOnesAreIgnored) {
  auto link = Connected();
  const std::string first =
      R"({"enrolled":true,"computer_id":"c1","reason":"removed","removed_by":"ops\u0007\u202e",)"
      R"("owner_epoch":3})";
  link->DeliverText(R"({"type":"computer_state","payload":)" + first + "}");
  // Before any handler: kept, readable, and the service's texts quoted.
  ASSERT_TRUE(log_.Await(
      "[HOSTKEY] computer_state enrolled=true reason=\"removed\" removed_by=\"ops\\a\\u202e\" "
      "autostart_offer=false"))
      << log_.Text();
  ASSERT_TRUE(client_->ComputerState().has_value());
  EXPECT_EQ(client_->ComputerState()->computer_id, "c1");
  EXPECT_EQ(client_->ComputerState()->owner_epoch, 3);

  // Shared with the handler, which the read thread may still hold after
  // the test body.
  struct Handed {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ComputerStatePayload> states;
  };
  auto handed = std::make_shared<Handed>();
  client_->SetComputerStateHandler([handed](const ComputerStatePayload& p) {
    std::lock_guard lock(handed->mu);
    handed->states.push_back(p);
    handed->cv.notify_all();
  });
  const char* kBad[] = {
      R"("x")",
      R"([{"enrolled":true}])",
      R"({"enrolled":"yes"})",
      R"({"enrolled":true,"owner_epoch":"7"})",
      R"({"enrolled":true,"owner_epoch":1.5})",
      R"({"enrolled":true,"autostart_offer":1})",
      R"({"enrolled":true,"computer_id":7})",
  };
  int n = 0;
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    link->DeliverText(std::string(R"({"type":"computer_state","payload":)") + bad + "}");
    ASSERT_TRUE(log_.Await("[HOSTKEY] bad computer_state: invalid payload", ++n));
    EXPECT_EQ(client_->ComputerState()->computer_id, "c1");
  }
  link->DeliverText(
      R"({"type":"computer_state","payload":{"enrolled":false,"autostart_offer":true}})");
  ASSERT_TRUE(log_.Await(
      "[HOSTKEY] computer_state enrolled=false reason=\"\" removed_by=\"\" autostart_offer=true"));
  {
    std::unique_lock lock(handed->mu);
    ASSERT_TRUE(handed->cv.wait_for(lock, 10s, [&] { return !handed->states.empty(); }));
    // Only the good state after the handler was set reached it.
    ASSERT_EQ(handed->states.size(), 1u);
    EXPECT_FALSE(handed->states[0].enrolled);
    EXPECT_TRUE(handed->states[0].autostart_offer);
    EXPECT_EQ(handed->states[0].computer_id, "");
  }
  EXPECT_EQ(client_->ComputerState()->computer_id, "");

  // A new signaling session forgets the state and the proven key.
  Proof::Reset(*client_, std::vector<std::string>{"code", "computer"});
  EXPECT_FALSE(client_->ComputerState().has_value());
  EXPECT_EQ(client_->EnrollModes(), (std::vector<std::string>{"code", "computer"}));
}

}  // namespace
}  // namespace qv::signaling
