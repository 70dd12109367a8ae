#include "identity/hostkey/prover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/context.h"
#include "core/fake_clock.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/load.h"
#include "platform/keystore/fake_keystore.h"
#include "testing/wait_until.h"

namespace qv::hostkey {
namespace {

using platform::FakeKeyStore;
using Op = platform::FakeKeyStore::Op;
using namespace std::chrono_literals;

constexpr std::string_view kProverService = "com.example.host.hostkey";
constexpr std::string_view kProverDevice = "0123456789abcdef0123456789abcdef";
constexpr auto kBound = 10s;

using test::WaitUntil;  // polls a condition for at most its bound (10 s)

// Holds whoever waits on it until opened (or until the bound, so a broken
// test fails instead of hanging).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ProverTest : public ::testing::Test {
 protected:
  ProverTest()
      : backend_(std::make_shared<FakeKeyStore>()),
        store_(std::make_shared<KeychainItemStore>(backend_, std::string(kProverService))) {}

  std::unique_ptr<LocalProver> MakeProver(std::shared_ptr<Store> store) {
    return std::make_unique<LocalProver>(
        std::move(store), [] { return std::string(kProverDevice); },
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        });
  }
  std::unique_ptr<LocalProver> MakeProver() { return MakeProver(store_); }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Makes every read wait at `gate` first.
  void HoldReadsAt(Gate& gate) {
    backend_->SetBefore(Op::kRead, [&gate] { gate.Wait(); });
  }

  std::shared_ptr<FakeKeyStore> backend_;
  std::shared_ptr<KeychainItemStore> store_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ProverTest, AlgNeedsNoKey) {
  auto prover = MakeProver(nullptr);
  EXPECT_EQ(prover->Alg(), "Ed25519");
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);
}

TEST_F(ProverTest, LoadsOnceLogsWithoutSecretsAndKeepsTheKey) {
  auto prover = MakeProver();
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);  // nothing before the first request
  auto first = prover->Key(Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto second = prover->Key(Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(backend_->Calls(Op::kRead), 1);

  EXPECT_EQ(Log(),
            std::vector<std::string>{"[HOSTKEY] key created kfp=" + (*first)->Fingerprint()});
  // The stored seed's text appears in no log line.
  const std::string record = backend_->Get(kProverService, "v1").value_or("");
  const std::size_t at = record.find("\"seed\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string seed_text = record.substr(at + 8, 44);
  for (const auto& line : Log()) EXPECT_EQ(line.find(seed_text), std::string::npos) << line;
}

TEST_F(ProverTest, NewKeysAreDatedByTheInjectedClock) {
  FakeClock clock(FakeClock::DefaultStart() + std::chrono::hours(30));
  LocalProver prover(
      store_, [] { return std::string(kProverDevice); }, nullptr, &clock);
  auto key = prover.Key(Context::Background());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*key)->CreatedAt()),
            std::chrono::floor<std::chrono::seconds>(clock.Now()));
}

TEST_F(ProverTest, AnEndedContextStartsNoLoad) {
  auto prover = MakeProver();
  Context ctx = WithCancel(Context::Background());
  ctx.Cancel();
  auto key = prover->Key(ctx);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().SameAs(ContextCanceled()));
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);
}

TEST_F(ProverTest, ConcurrentCallersShareOneLoad) {
  constexpr std::size_t kCallers = 6;
  Gate gate;
  HoldReadsAt(gate);
  auto prover = MakeProver();
  std::vector<std::shared_ptr<const Key>> got(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto key = prover->Key(Context::Background());
      if (key) got[i] = *key;
    });
  }
  // Every caller waits while the one load is held in its read.
  ASSERT_TRUE(WaitUntil(
      [&] { return prover->WaitingForLoad() == kCallers && backend_->Calls(Op::kRead) == 1; }));
  gate.Open();
  for (auto& t : callers) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& key : got) EXPECT_EQ(key.get(), got[0].get());
  EXPECT_EQ(backend_->Calls(Op::kRead), 1);
  EXPECT_EQ(backend_->Calls(Op::kAdd), 1);
  EXPECT_EQ(prover->WaitingForLoad(), 0u);
}

TEST_F(ProverTest, WaitersShareAFailureAndTheNextRequestLoadsAgain) {
  constexpr std::size_t kCallers = 4;
  Gate gate;
  HoldReadsAt(gate);
  backend_->FailNext(Op::kRead, platform::kKeyStatusIOError);
  auto prover = MakeProver();
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto key = prover->Key(Context::Background());
      errors[i] = key ? "no error" : key.error().Text();
    });
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return prover->WaitingForLoad() == kCallers && backend_->Calls(Op::kRead) == 1; }));
  gate.Open();
  for (auto& t : callers) t.join();
  for (const auto& e : errors) {
    EXPECT_EQ(e, "hostkey: key unavailable: hostkey: keychain read: OSStatus -36");
  }
  EXPECT_EQ(backend_->Calls(Op::kRead), 1);
  EXPECT_TRUE(Log().empty());

  auto retried = prover->Key(Context::Background());
  ASSERT_TRUE(retried.has_value()) << retried.error().Text();
  EXPECT_EQ(backend_->Calls(Op::kRead), 2);
}

TEST_F(ProverTest, LockedKeychainIsUnavailableStorageAndWritesNothing) {
  backend_->Put(kProverService, "v1", "junk");
  backend_->SetStatus(Op::kRead, platform::kKeyStatusInteractionNotAllowed);
  auto prover = MakeProver();
  auto key = prover->Key(Context::Background());
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(Is(key.error(), ErrKeyUnavailable()));
  EXPECT_TRUE(Is(key.error(), ErrNoKeyStorage()));
  EXPECT_EQ(backend_->Calls(Op::kAdd) + backend_->Calls(Op::kUpdate), 0);
  EXPECT_EQ(backend_->Get(kProverService, "v1"), "junk");
}

TEST_F(ProverTest, AWaiterThatGivesUpLeavesTheLoadRunning) {
  Gate gate;
  HoldReadsAt(gate);
  auto prover = MakeProver();
  Context ctx = WithCancel(Context::Background());
  Result<std::shared_ptr<const Key>> given_up = Fail(Error::New("not run"));
  std::thread waiter([&] { given_up = prover->Key(ctx); });
  ASSERT_TRUE(WaitUntil([&] { return prover->WaitingForLoad() == 1; }));
  ctx.Cancel();
  waiter.join();
  ASSERT_FALSE(given_up.has_value());
  EXPECT_TRUE(given_up.error().SameAs(ContextCanceled()));

  gate.Open();
  auto key = prover->Key(Context::Background());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(backend_->Calls(Op::kRead), 1);  // the first load's result was kept
}

TEST_F(ProverTest, MissingStoreOrDeviceIsUnavailable) {
  auto no_store = MakeProver(nullptr);
  auto key = no_store->Key(Context::Background());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(),
            "hostkey: key unavailable: hostkey: no key storage on this platform");
  EXPECT_TRUE(Is(key.error(), ErrNoKeyStorage()));

  LocalProver no_device(store_, nullptr, nullptr);
  auto key2 = no_device.Key(Context::Background());
  ASSERT_FALSE(key2.has_value());
  EXPECT_EQ(key2.error().Text(), "hostkey: key unavailable: hostkey: no device id");
  EXPECT_TRUE(Is(key2.error(), ErrNoDeviceID()));
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);
}

TEST_F(ProverTest, ProofsValidateBeforeLoading) {
  auto prover = MakeProver();
  ProofParams bad{"example.com", "s\n", "i", "c"};
  auto refused = prover->Prove(Context::Background(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: statement refused: bad session_id");
  auto signin_refused = prover->ProveSignin(Context::Background(), bad);
  ASSERT_FALSE(signin_refused.has_value());
  EXPECT_TRUE(Is(signin_refused.error(), ErrStatementRefused()));
  // A good sign-in proof under the default "user" scope.
  ProofParams good{"example.com", "s", "i", "c"};
  auto user_scope = prover->ProveSignin(Context::Background(), good);
  ASSERT_FALSE(user_scope.has_value());
  EXPECT_TRUE(user_scope.error().SameAs(ErrSigninMachineOnly()));
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);

  auto proof = prover->Prove(Context::Background(), good);
  ASSERT_TRUE(proof.has_value());
  auto key = prover->Key(Context::Background());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(proof->signature, (*key)->SignProof(good)->signature);
  EXPECT_EQ(proof->kfp, (*key)->Fingerprint());

  prover->SetKeyScope("machine");
  auto signin = prover->ProveSignin(Context::Background(), good);
  ASSERT_TRUE(signin.has_value());
  EXPECT_EQ(signin->signature, (*key)->SignSigninProof(good)->signature);
}

TEST_F(ProverTest, EnrollStartIsCompletedFromTheKeyAndScope) {
  auto prover = MakeProver();
  EnrollStart in{.origin = "example.com",
                 .pkce_challenge = "pkce",
                 .loopback_port = 50000,
                 .key_scope = "machine",
                 .device_id = "spoofed",
                 .hostname = "mac",
                 .os = "Debian",
                 .ts = 5};
  auto out = prover->SignEnrollStart(Context::Background(), in);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().Text();
  EXPECT_EQ(out.completed.key_scope, "user");
  EXPECT_EQ(out.completed.device_id, kProverDevice);
  auto key = prover->Key(Context::Background());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(out.result->signature,
            (*key)->Sign("enroll", EnrollStartStatement(out.completed, (*key)->Fingerprint())));

  // Refused, the completed input still comes back.
  in.loopback_port = 80;
  auto refused = prover->SignEnrollStart(Context::Background(), in);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().Text(), "hostkey: statement refused: bad loopback port");
  EXPECT_EQ(refused.completed.device_id, kProverDevice);
  EXPECT_EQ(refused.completed.loopback_port, 80);
}

TEST_F(ProverTest, FailedLoadGivesEmptyCompletedInputs) {
  backend_->SetStatus(Op::kRead, platform::kKeyStatusIOError);
  auto prover = MakeProver();
  const Context bg = Context::Background();
  EnrollStart start_in;
  start_in.origin = "o";
  start_in.loopback_port = 5000;
  start_in.ts = 1;
  auto start = prover->SignEnrollStart(bg, start_in);
  EXPECT_FALSE(start.result.has_value());
  EXPECT_EQ(start.completed, EnrollStart{});
  Rotation rotation_in;
  rotation_in.origin = "o";
  rotation_in.ts = 1;
  auto rotation = prover->SignRotateNew(bg, rotation_in);
  EXPECT_FALSE(rotation.result.has_value());
  EXPECT_EQ(rotation.completed, Rotation{});
  RotationStart rotation_start_in;
  rotation_start_in.origin = "o";
  rotation_start_in.ts = 1;
  auto rotation_start = prover->SignRotateStartNew(bg, rotation_start_in);
  EXPECT_FALSE(rotation_start.result.has_value());
  EXPECT_EQ(rotation_start.completed, RotationStart{});
  // Every signer passes the load failure on unchanged.
  for (const Error& e : {prover->SignEnrollDecline(bg, {"o", "e"}).error(),
                         prover->SignEnrollFinish(bg, {"o", "e", "c"}).error(),
                         prover->SignEnrollComplete(bg, {"o", "e", "w", ""}).error(),
                         prover->SignUnenroll(bg, {"o", "c", 1, std::string(22, 'A')}).error(),
                         prover->PQSessionKey(bg).error()}) {
    EXPECT_EQ(e.Text(), "hostkey: key unavailable: hostkey: keychain read: OSStatus -36");
  }
}

TEST_F(ProverTest, RotationsAreCompletedFromTheKey) {
  auto prover = MakeProver();
  auto key = prover->Key(Context::Background());
  ASSERT_TRUE(key.has_value());
  const std::string own = (*key)->Fingerprint();

  Rotation rotation{"example.com",    "cmp",     "sess",    "own", "OLDKFPOLDKFPOLDKFPOLDKFPOL",
                    "caller's value", "machine", "spoofed", 9};
  auto out = prover->SignRotateNew(Context::Background(), rotation);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().Text();
  EXPECT_EQ(out.completed.new_kfp, own);
  EXPECT_EQ(out.completed.key_scope, "user");
  EXPECT_EQ(out.completed.device_id, kProverDevice);
  EXPECT_EQ(out.result->signature, (*key)->Sign("rotate", RotateStatement(out.completed)));

  // Naming this key as the old one as well makes old and new equal.
  rotation.old_kfp = own;
  auto same = prover->SignRotateNew(Context::Background(), rotation);
  ASSERT_FALSE(same.result.has_value());
  EXPECT_EQ(same.result.error().Text(), "hostkey: statement refused: bad rotation");
  EXPECT_EQ(same.completed.new_kfp, own);

  RotationStart start{"example.com", "cmp", "sess", "OLDKFPOLDKFPOLDKFPOLDKFPOL", "x", "y", 9};
  auto started = prover->SignRotateStartNew(Context::Background(), start);
  ASSERT_TRUE(started.result.has_value());
  EXPECT_EQ(started.completed.new_kfp, own);
  EXPECT_EQ(started.completed.device_id, kProverDevice);
  EXPECT_EQ(started.result->signature,
            (*key)->Sign("rotate", RotateStartStatement(started.completed)));
}

TEST_F(ProverTest, PQSessionRefusesBadHashesBeforeLoading) {
  auto prover = MakeProver();
  auto refused = prover->SignPQSession(Context::Background(), std::string(31, 'h'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: statement refused: pqsession hash must be 32 bytes");
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);

  const std::string hash(32, '\x5c');
  auto signed_pq = prover->SignPQSession(Context::Background(), hash);
  ASSERT_TRUE(signed_pq.has_value()) << signed_pq.error().Text();
  auto pub = prover->PQSessionKey(Context::Background());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(signed_pq->public_key, *pub);
  auto key = prover->Key(Context::Background());
  EXPECT_EQ(signed_pq->signature, (*key)->Sign("pqsession", "quorvane-host-pqsession-v1\n" + hash));
}

TEST_F(ProverTest, UnenrollReplacesTheKey) {
  auto prover = MakeProver();
  auto old_key = prover->Key(Context::Background());
  ASSERT_TRUE(old_key.has_value());
  ASSERT_TRUE(prover->Unenroll(Context::Background()).has_value());
  auto new_key = prover->Key(Context::Background());
  ASSERT_TRUE(new_key.has_value());
  EXPECT_NE((*new_key)->Fingerprint(), (*old_key)->Fingerprint());
  auto stored = ParseRecord(backend_->Get(kProverService, "v1").value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->Fingerprint(), (*new_key)->Fingerprint());
  EXPECT_EQ(Log().back(),
            "[HOSTKEY] key replaced (unenrolled locally) kfp=" + (*new_key)->Fingerprint());
  // A signer that took the old key before the swap still holds a working key.
  EXPECT_TRUE((*old_key)->SignProof({"o", "s", "i", "c"}).has_value());

  backend_->FailNext(Op::kUpdate, platform::kKeyStatusIOError);
  auto failed = prover->Unenroll(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "hostkey: key unavailable: hostkey: keychain update: OSStatus -36");
  EXPECT_EQ(prover->Key(Context::Background())->get(), new_key->get());
}

TEST_F(ProverTest, UnenrollWithoutALoadableKeyReplacesNothing) {
  backend_->Put(kProverService, "v1", "junk");
  backend_->SetStatus(Op::kRead, platform::kKeyStatusIOError);
  auto prover = MakeProver();
  auto failed = prover->Unenroll(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "hostkey: key unavailable: hostkey: keychain read: OSStatus -36");
  EXPECT_EQ(backend_->Calls(Op::kUpdate) + backend_->Calls(Op::kAdd), 0);
  EXPECT_EQ(backend_->Get(kProverService, "v1"), "junk");
}

// The controller makes a new prover per connection, so two may load at once
// in one process; on an unusable record both must end with the stored key.
TEST_F(ProverTest, TwoProversReplacingAtOnceAgreeOnTheStoredKey) {
  backend_->Put(kProverService, "v1", "junk");
  auto a = MakeProver();
  auto b = MakeProver();
  std::shared_ptr<const Key> key_a, key_b;
  std::thread ta([&] { key_a = a->Key(Context::Background()).value_or(nullptr); });
  std::thread tb([&] { key_b = b->Key(Context::Background()).value_or(nullptr); });
  ta.join();
  tb.join();
  ASSERT_NE(key_a, nullptr);
  ASSERT_NE(key_b, nullptr);
  auto stored = ParseRecord(backend_->Get(kProverService, "v1").value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(key_a->Fingerprint(), (*stored)->Fingerprint());
  EXPECT_EQ(key_b->Fingerprint(), (*stored)->Fingerprint());
}

TEST(NewLocalProverTest, MakesASharedProver) {
  auto prover = NewLocalProver(nullptr, nullptr, nullptr);
  ASSERT_NE(prover, nullptr);
  std::shared_ptr<Prover> as_prover = prover;
  std::shared_ptr<Enroller> as_enroller = prover;
  std::shared_ptr<Unenroller> as_unenroller = prover;
  std::shared_ptr<RotateTarget> as_target = prover;
  EXPECT_EQ(as_prover->Alg(), "Ed25519");
  EXPECT_TRUE(Is(as_enroller->Unenroll(Context::Background()).error(), ErrNoKeyStorage()));
}

}  // namespace
}  // namespace qv::hostkey
