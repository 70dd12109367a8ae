// Deterministic mutation loops over the parsers of outside input: every
// mutated message must come back as a value (no crash, no sanitizer report),
// a refused one with a code from the vocabulary, and a garbage record must
// never open.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "core/context.h"
#include "identity/pqsession/handshake.h"
#include "identity/pqsession/initiator_test_util.h"
#include "identity/pqsession/record_testing.h"

namespace qv::pqsession {
namespace {

std::string Mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0:
        s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        s.insert(at, 1, "{}[]\",:0aA-_\\"[rng() % 13]);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

TEST(FuzzLoopTest, MutatedHandshakeMessagesAreRefusedCleanly) {
  testing::OperatorPair op;
  auto signer = NewEphemeralSigner().value();
  ResponderConfig cfg;
  cfg.mode = "relay";
  cfg.session_id = "fuzz";
  cfg.operator_key = op.public_key();
  cfg.channels = {"relay"};
  testing::Browser browser;
  const std::string init = browser.Init();
  auto first = NewHostResponder(Context::Background(), signer, cfg).value();
  browser.Accept(first->Init(init).value(), cfg, op.spki());
  const std::string fin = browser.Fin(op);
  const std::set<std::string_view> codes = {
      "pq_unsupported_suite", "pq_key_changed", "pq_bad_signature", "pq_bad_mac",
      "pq_no_operator_key",   "pq_timeout",     "pq_required",      "pq_busy",
      "pq_malformed"};

  std::mt19937 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    auto r = NewHostResponder(Context::Background(), signer, cfg).value();
    const std::string msg = Mutate(init, rng);
    SCOPED_TRACE(msg.substr(0, 80));
    auto got = r->Init(msg);
    if (!got) {
      EXPECT_TRUE(codes.contains(ErrorCode(got.error())));
    }
    MessageType(msg);
    ParseError(msg);
  }
  for (int i = 0; i < 300; ++i) {
    auto r = NewHostResponder(Context::Background(), signer, cfg).value();
    ASSERT_TRUE(r->Init(init).has_value());
    const std::string msg = Mutate(fin, rng);
    auto got = r->Fin(msg);
    // The transcript differs from the one signed (fresh host nonce), so
    // no mutation can finish this handshake.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(codes.contains(ErrorCode(got.error())));
  }
}

TEST(FuzzLoopTest, MutatedRecordsNeverOpen) {
  const std::array<std::uint8_t, 32> salt{9}, ikm{8};
  auto keys = KeySource::Extract(salt, ikm).value();
  auto sealer = RecordTestPeer::MakeSealer(keys, Direction::kBrowserToHost, "relay").value();
  const std::string hdr("\x14\x00", 2);
  std::mt19937 rng(7);
  for (bool ordered : {true, false}) {
    auto opener =
        RecordTestPeer::MakeOpener(keys, Direction::kBrowserToHost, "relay", ordered, RealClock())
            .value();
    for (int i = 0; i < 500; ++i) {
      const std::string rec = sealer->Seal(kRecordBinary, std::string(i % 70, 'r'), hdr).value();
      const std::string bad = Mutate(rec, rng);
      if (bad != rec) {
        EXPECT_FALSE(opener->Open(bad, hdr).has_value());
      }
      // The genuine record still opens, which keeps the opener in step so
      // the next mutation meets the cipher rather than the sequence check.
      ASSERT_TRUE(opener->Open(rec, hdr).has_value()) << i;
    }
  }
}

}  // namespace
}  // namespace qv::pqsession
