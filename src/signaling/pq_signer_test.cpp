#include "signaling/pq_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "identity/hostkey/pq_budget.h"
#include "testing/log_capture.h"

namespace qv::signaling {
namespace {

const std::string kHash(32, '\x5a');

// Answers from a script and records the budget label each call's context
// carried ("<none>" for none).
class RecordingSigner final : public pqsession::HostSigner {
 public:
  Result<std::string> key = std::string(32, 'k');
  Result<pqsession::HostSignature> signature =
      pqsession::HostSignature{.public_key = std::string(32, 'k'), .signature = "sig"};

  Result<std::string> PQSessionKey(const Context& ctx) override {
    Record(ctx, "key");
    return key;
  }
  Result<pqsession::HostSignature> SignPQSession(const Context& ctx,
                                                 std::string_view hash) override {
    Record(ctx, "sign:" + std::to_string(hash.size()));
    return signature;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(const Context& ctx, std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what + " budget=" + hostkey::PQBudget(ctx).value_or("<none>"));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A source whose factory counts its calls and answers `answer`.
struct CountingSource {
  explicit CountingSource(EphemeralSignerSource::SignerResult answer)
      : source([this, answer] {
          ++made;
          return answer;
        }) {}
  std::atomic<int> made{0};
  EphemeralSignerSource source;
};

TEST(FallbackSignerTest, HostKeySignerIsUsedWithTheBudgetLabel) {
  auto local = std::make_shared<RecordingSigner>();
  CountingSource ephemeral(Fail(Error::New("must not be made")));
  FallbackSigner signer(local, std::string(kPQBudgetSession), ephemeral.source);

  auto key = signer.PQSessionKey(Context::Background());
  auto sig = signer.SignPQSession(Context::Background(), kHash);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, std::string(32, 'k'));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->signature, "sig");
  EXPECT_EQ(local->Calls(),
            (std::vector<std::string>{"key budget=session", "sign:32 budget=session"}));
  EXPECT_EQ(ephemeral.made, 0);
}

TEST(FallbackSignerTest, HostKeySignerFailuresPassThrough) {
  test::LogCapture logs;
  auto local = std::make_shared<RecordingSigner>();
  const Error key_err = Error::New("hostkey: no key");
  const Error sign_err = Error::New("hostkey: statement refused: hash");
  local->key = Fail(key_err);
  local->signature = Fail(sign_err);
  CountingSource ephemeral(Fail(Error::New("must not be made")));
  FallbackSigner signer(local, std::string(kPQBudgetSession), ephemeral.source);

  auto key = signer.PQSessionKey(Context::Background());
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().SameAs(key_err));
  auto sig = signer.SignPQSession(Context::Background(), kHash);
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(sig.error().SameAs(sign_err));
  // Only the key's failure is logged.
  EXPECT_EQ(logs.Count("[PQ] host key unavailable for the handshake: hostkey: no key"), 1);
  EXPECT_EQ(logs.Count("[PQ]"), 1);
  EXPECT_EQ(ephemeral.made, 0);
}

TEST(FallbackSignerTest, FailedEphemeralKeyAnswersEveryCallWithItsError) {
  test::LogCapture logs;
  const Error made_err = Error::New("pqsession: Ed25519 key generation failed");
  CountingSource ephemeral(Fail(made_err));
  FallbackSigner first(nullptr, std::string(kPQBudgetSession), ephemeral.source);
  FallbackSigner second(nullptr, std::string(kPQBudgetSession), ephemeral.source);

  for (FallbackSigner* signer : {&first, &second, &first}) {
    auto key = signer->PQSessionKey(Context::Background());
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().SameAs(made_err));
    auto sig = signer->SignPQSession(Context::Background(), kHash);
    ASSERT_FALSE(sig.has_value());
    EXPECT_TRUE(sig.error().SameAs(made_err));
  }
  EXPECT_EQ(ephemeral.made, 1);
  EXPECT_EQ(logs.Count("[PQ] host key unavailable for the handshake: "
                       "pqsession: Ed25519 key generation failed"),
            3);
}

TEST(FallbackSignerTest, EphemeralSignerIsMadeOnceAndLabelled) {
  auto made = std::make_shared<RecordingSigner>();
  CountingSource ephemeral{std::shared_ptr<pqsession::HostSigner>(made)};
  FallbackSigner a(nullptr, std::string(kPQBudgetPreapproval), ephemeral.source);
  FallbackSigner b(nullptr, std::string(kPQBudgetPreapproval), ephemeral.source);
  EXPECT_EQ(ephemeral.made, 0);  // made on first use, not with the signer

  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      FallbackSigner& s = i % 2 == 0 ? a : b;
      ASSERT_TRUE(s.PQSessionKey(Context::Background()).has_value());
      ASSERT_TRUE(s.SignPQSession(Context::Background(), kHash).has_value());
    });
  }
  callers.clear();
  EXPECT_EQ(ephemeral.made, 1);
  const auto calls = made->Calls();
  ASSERT_EQ(calls.size(), 8u);
  for (const auto& call : calls) EXPECT_TRUE(call.ends_with(" budget=preapproval")) << call;
}

TEST(FallbackSignerTest, ProcessSignerIsOneRealEd25519Key) {
  FallbackSigner a(nullptr);
  FallbackSigner b(nullptr);
  auto key_a = a.PQSessionKey(Context::Background());
  auto key_b = b.PQSessionKey(Context::Background());
  ASSERT_TRUE(key_a.has_value());
  ASSERT_TRUE(key_b.has_value());
  EXPECT_EQ(key_a->size(), 32u);
  EXPECT_EQ(*key_a, *key_b);

  auto sig = b.SignPQSession(Context::Background(), kHash);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->public_key, *key_a);
  EXPECT_TRUE(pqsession::VerifyEd25519(*key_a, pqsession::HostStatement(kHash), sig->signature));
}

}  // namespace
}  // namespace qv::signaling
