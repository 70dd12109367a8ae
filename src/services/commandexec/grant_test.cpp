// Elevation grants verified against signatures made by Python's
// `cryptography` (an independent Ed25519 signer), and their one-shot use by
// the console with a fake elevated runner.
#include "services/commandexec/grant.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "foundation/brand/keys.h"
#include "services/commandexec/console_test_util.h"
#include "services/commandexec/host.h"
#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace qv::commandexec {
namespace {

using namespace std::chrono_literals;
using testing::Final;
using testing::Recorder;

constexpr char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kOtherSeed[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

struct GrantFields {
  std::string session_id = "sess-1";
  std::uint64_t generation = 1;
  std::string grant_id = "grant-0001";
  std::string digest = Sha256Hex("id -u");
  std::string expires_at = "2026-01-01T00:05:00Z";
};

struct Signed {
  std::string public_key;  // raw 32 bytes
  std::string public_key_b64;
  std::vector<std::string> signatures;
};

// Signs every grant with the Python oracle.
Signed SignWithPython(const std::string& seed, const std::vector<GrantFields>& grants) {
  json::Value req = json::Value::object();
  req["seed"] = seed;
  req["grants"] = json::Value::array();
  for (const auto& g : grants) {
    json::Value j = json::Value::object();
    j["session_id"] = g.session_id;
    j["generation"] = g.generation;
    j["grant_id"] = g.grant_id;
    j["digest"] = g.digest;
    j["expires_at"] = g.expires_at;
    req["grants"].push_back(j);
  }
  qv::test::RunOptions opts;
  opts.child.program = "/usr/bin/python3";
  opts.child.args = {QV_COMMANDEXEC_TESTDATA "/sign_grants.py"};
  opts.input = json::Write(req);
  auto run = qv::test::RunProgram(std::move(opts));
  EXPECT_TRUE(run.has_value()) << "python3 is needed for the grant oracle";
  if (!run) return {};
  EXPECT_TRUE(run->status.Ok()) << run->err;
  auto out = json::Parse(run->out);
  EXPECT_TRUE(out.has_value()) << run->out << run->err;
  if (!out) return {};
  Signed s;
  s.public_key_b64 = (*out)["public_key"].get<std::string>();
  s.public_key = Base64StdDecode(s.public_key_b64).value();
  for (const auto& sig : (*out)["signatures"]) s.signatures.push_back(sig.get<std::string>());
  return s;
}

ElevationGrantOffer Offer(const GrantFields& g, std::string signature) {
  ElevationGrantOffer o;
  o.grant_id = g.grant_id;
  o.session_id = g.session_id;
  o.request_id = "req-1";
  o.generation = g.generation;
  o.task_id = "task-1";
  o.step_index = 1;
  o.command_sha256 = g.digest;
  o.expires_at = g.expires_at;
  o.signature = std::move(signature);
  return o;
}

TEST(GrantKeysTest, ParsesKeysAndDropsWeakOnes) {
  EXPECT_EQ(brand::SmallOrderKeys().size(), 14u);
  std::string list;
  for (const std::string& hex : brand::SmallOrderKeys()) {
    list += Base64StdEncode(HexDecode(hex).value()) + ",";
  }
  const std::string good = Base64StdEncode(std::string(32, '\x42'));
  list += " " + good + " ,, ";
  list += Base64StdEncode(std::string(31, '\x42')) + ",";          // 31 bytes
  list += Base64UrlEncode(std::string(32, '\xfb')) + ",";          // URL-safe alphabet
  list += Base64StdEncode(std::string(32, '\x43')).substr(0, 43);  // no padding
  const auto keys = ParseElevationGrantKeys(list);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], std::string(32, '\x42'));
  auto bad = ParseElevationGrantKey(Base64StdEncode(HexDecode(brand::SmallOrderKeys()[3]).value()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "elevation grant invalid: public key");
  EXPECT_TRUE(Is(bad.error(), ErrGrantInvalid()));
}

TEST(GrantSignatureTest, VerifiesThePythonSignerExactly) {
  GrantFields base;
  GrantFields unicode = base;
  unicode.session_id = "sess-ü";  // the signed bytes are UTF-8
  GrantFields fraction = base;
  fraction.expires_at = "2026-01-01T00:05:00.123456789+00:00";
  const Signed s = SignWithPython(kSeed, {base, unicode, fraction});
  ASSERT_EQ(s.signatures.size(), 3u);
  const Signed other = SignWithPython(kOtherSeed, {base});
  ASSERT_EQ(other.signatures.size(), 1u);
  const std::vector<std::string> keys = {s.public_key};
  auto verify = [&](const GrantFields& g, const std::string& sig,
                    const std::vector<std::string>& with) {
    return VerifyGrantSignature(with, g.grant_id, g.session_id, g.generation, g.digest,
                                g.expires_at, sig);
  };
  EXPECT_TRUE(verify(base, s.signatures[0], keys));
  EXPECT_TRUE(verify(unicode, s.signatures[1], keys));
  EXPECT_TRUE(verify(fraction, s.signatures[2], keys));
  // The second of two keys verifies too; a key of the wrong size is skipped.
  EXPECT_TRUE(
      verify(base, other.signatures[0], {std::string(31, 'x'), s.public_key, other.public_key}));

  std::string flipped = Base64StdDecode(s.signatures[0]).value();
  flipped[10] ^= 1;
  const std::string sig63 = Base64StdEncode(Base64StdDecode(s.signatures[0]).value().substr(0, 63));
  std::string url_safe = Base64UrlEncode(Base64StdDecode(s.signatures[0]).value());
  GrantFields changed_session = base;
  changed_session.session_id = "sess-2";
  GrantFields changed_generation = base;
  changed_generation.generation = 2;
  GrantFields changed_expiry = base;
  changed_expiry.expires_at = "2026-01-01T00:05:01Z";
  GrantFields newline = base;
  newline.session_id = "sess-1\n1";
  GrantFields line_separator = base;
  line_separator.expires_at = "2026-01-01T00:05:00Z\u2028";
  GrantFields upper_digest = base;
  for (char& c : upper_digest.digest) c = static_cast<char>(std::toupper(c));
  GrantFields short_id = base;
  short_id.grant_id = "grant-1";
  GrantFields zero_generation = base;
  zero_generation.generation = 0;
  const struct {
    const char* name;
    GrantFields g;
    std::string sig;
    std::vector<std::string> keys;
    const char* error;
  } kCases[] = {
      {"no keys", base, s.signatures[0], {}, "elevation grant invalid: no public key"},
      {"another key", base, other.signatures[0], keys, "elevation grant invalid: signature"},
      {"a flipped bit", base, Base64StdEncode(flipped), keys, "elevation grant invalid: signature"},
      {"63 bytes", base, sig63, keys, "elevation grant invalid: signature shape"},
      {"URL-safe base64", base, url_safe, keys, "elevation grant invalid: signature shape"},
      {"other session", changed_session, s.signatures[0], keys,
       "elevation grant invalid: signature"},
      {"other generation", changed_generation, s.signatures[0], keys,
       "elevation grant invalid: signature"},
      {"other expiry", changed_expiry, s.signatures[0], keys, "elevation grant invalid: signature"},
      {"line feed in a field", newline, s.signatures[0], keys, "elevation grant invalid: shape"},
      {"line separator in a field", line_separator, s.signatures[0], keys,
       "elevation grant invalid: shape"},
      {"upper-case digest", upper_digest, s.signatures[0], keys, "elevation grant invalid: shape"},
      {"grant id of 7 bytes", short_id, s.signatures[0], keys, "elevation grant invalid: shape"},
      {"generation 0", zero_generation, s.signatures[0], keys, "elevation grant invalid: shape"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto got = verify(tc.g, tc.sig, tc.keys);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), tc.error);
    EXPECT_TRUE(Is(got.error(), ErrGrantInvalid()));
  }
}

// A console on a fake clock whose only grant key is the Python signer's.
struct GrantConsole {
  explicit GrantConsole(Config cfg = {}) {
    signer = SignWithPython(kSeed, {GrantFields{}});
    cfg.session_id = "sess-1";
    cfg.clock = &clock;
    cfg.grant_keys = std::vector<std::string>{signer.public_key};
    host = Host::New(std::move(cfg)).value();
    host->SetGeneration(1);
    EXPECT_TRUE(host->SetSenderForGeneration("s", 1, rec.Sender()));
  }
  bool Grant(const GrantFields& g, const std::string& signature) {
    return host->GrantElevation(Offer(g, signature));
  }
  bool Grant(const GrantFields& g) { return Grant(g, signer.signatures.at(0)); }
  FakeClock clock;  // 2026-01-01T00:00:00Z
  Signed signer;
  Recorder rec;
  std::unique_ptr<Host> host;
};

TEST(GrantElevationTest, StoresOnlyCurrentUnexpiredGrants) {
  GrantConsole c;
  auto at = [](const char* expiry) {
    GrantFields g;
    g.expires_at = expiry;
    return g;
  };
  GrantFields other_session;
  other_session.session_id = "sess-2";
  GrantFields other_generation;
  other_generation.generation = 2;
  GrantFields upper;
  for (char& ch : upper.digest) ch = static_cast<char>(std::toupper(ch));
  const struct {
    const char* name;
    GrantFields g;
    bool stored;
  } kCases[] = {
      {"five minutes ahead", at("2026-01-01T00:05:00Z"), true},
      {"exactly ten minutes ahead", at("2026-01-01T00:10:00Z"), true},
      {"ten minutes and a nanosecond", at("2026-01-01T00:10:00.000000001Z"), false},
      {"ten minutes and a second", at("2026-01-01T00:10:01Z"), false},
      {"already past", at("2025-12-31T23:59:59Z"), false},
      {"now", at("2026-01-01T00:00:00Z"), false},
      {"not RFC 3339", at("2026-01-01 00:05:00"), false},
      {"with an offset", at("2026-01-01T01:05:00+01:00"), true},
      {"another session", other_session, false},
      {"another generation", other_generation, false},
      {"upper-case digest", upper, false},
  };
  std::vector<GrantFields> all;
  for (const auto& tc : kCases) all.push_back(tc.g);
  const Signed s = SignWithPython(kSeed, all);
  ASSERT_EQ(s.signatures.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(c.Grant(kCases[i].g, s.signatures[i]), kCases[i].stored);
  }
  // The offer's own fields: task, step and the caller's cap.
  const GrantFields g;
  const std::string sig = c.signer.signatures.at(0);
  ElevationGrantOffer o = Offer(g, sig);
  EXPECT_TRUE(c.host->GrantElevation(o));
  o.task_id.clear();
  EXPECT_FALSE(c.host->GrantElevation(o));
  o = Offer(g, sig);
  o.step_index = 0;
  EXPECT_FALSE(c.host->GrantElevation(o));
  o = Offer(g, sig);
  o.expires = c.clock.Now();
  EXPECT_FALSE(c.host->GrantElevation(o));
  // A fenced console takes none.
  c.host->Fence();
  EXPECT_FALSE(c.host->GrantElevation(Offer(g, sig)));
}

std::string ElevatedSubmit(const std::string& job, const std::string& command,
                           const std::string& grant) {
  json::Value m = json::Value::object();
  m["type"] = "command_submit";
  m["session_id"] = "sess-1";
  m["generation"] = 1;
  m["job_id"] = job;
  m["command"] = command;
  m["elevated"] = true;
  m["elevation_grant"] = grant;
  return json::Write(m);
}

TEST(GrantElevationTest, WithoutARunnerEveryElevatedSubmissionIsRefused) {
  GrantConsole c;
  ASSERT_TRUE(c.Grant(GrantFields{}));
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-elevated", "id -u", "grant-0001"));
  auto events = c.rec.WaitEnd("job-elevated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("error", ""), "elevation_unsupported");
}

// Runs the granted command with the plain shell and holds the confirmation
// until the test gives it.
class FakeElevatedRunner final : public ElevatedRunner {
 public:
  struct Shared {
    std::latch confirm{1};
    std::atomic<int> starts{0};
    std::atomic<int> closes{0};
    bool refuse = false;
    std::vector<ElevationGrant> grants;
  };
  explicit FakeElevatedRunner(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<void> Close() override {
    ++s_->closes;
    return {};
  }
  Result<std::unique_ptr<Process>> StartGranted(const std::string& command,
                                                const ElevationGrant& grant) override {
    ++s_->starts;
    s_->grants.push_back(grant);
    if (s_->refuse) return Fail(Errorf("fake: %w", ErrElevationNotGranted()));
    auto inner = ShellRunner().Start(command);
    if (!inner) return Fail(inner.error());
    return std::unique_ptr<Process>(std::make_unique<Confirming>(std::move(*inner), s_));
  }

 private:
  class Confirming final : public Process {
   public:
    Confirming(std::unique_ptr<Process> p, std::shared_ptr<Shared> s)
        : p_(std::move(p)), s_(std::move(s)) {}
    Result<void> Activate() override { return p_->Activate(); }
    Result<void> Kill() override { return p_->Kill(); }
    UniqueFd TakeStdout() override { return p_->TakeStdout(); }
    UniqueFd TakeStderr() override { return p_->TakeStderr(); }
    void AwaitExit() override { p_->AwaitExit(); }
    Result<int> Wait() override { return p_->Wait(); }
    std::optional<bool> AwaitReady() override {
      s_->confirm.wait();
      return true;
    }

   private:
    std::unique_ptr<Process> p_;
    std::shared_ptr<Shared> s_;
  };
  std::shared_ptr<Shared> s_;
};

TEST(GrantElevationTest, AGrantServesOneMatchingSubmission) {
  auto shared = std::make_shared<FakeElevatedRunner::Shared>();
  Config cfg;
  cfg.new_elevated_runner =
      [shared](const ElevatedBinding& b) -> Result<std::unique_ptr<ElevatedRunner>> {
    EXPECT_EQ(b.session_id, "sess-1");
    EXPECT_EQ(b.generation, 1u);
    return std::unique_ptr<ElevatedRunner>(std::make_unique<FakeElevatedRunner>(shared));
  };
  GrantConsole c(std::move(cfg));
  ASSERT_TRUE(c.Grant(GrantFields{}));
  // Another command under the grant's id is refused and leaves the grant.
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-wrong-cmd", "id -g", "grant-0001"));
  EXPECT_EQ(c.rec.WaitEnd("job-wrong-cmd").at(0).value("error", ""), "elevation_unauthorized");
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-unknown-g", "id -u", "grant-9999"));
  EXPECT_EQ(c.rec.WaitEnd("job-unknown-g").at(0).value("error", ""), "elevation_unauthorized");

  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-elevated", "echo root", "grant-0001"));
  EXPECT_EQ(c.rec.WaitEnd("job-elevated", 200ms).at(0).value("error", ""),
            "elevation_unauthorized");  // the grant is for "id -u"
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-elevate2", "id -u", "grant-0001"));
  ASSERT_TRUE(c.rec.WaitFor([](const json::Value& e) {
    return e.value("job_id", "") == "job-elevate2" && e.value("state", "") == "waiting_for_uac";
  }));
  EXPECT_EQ(c.host->GetStatus().state, "waiting_for_uac");
  shared->confirm.count_down();
  auto events = c.rec.WaitEnd("job-elevate2");
  const json::Value last = Final(events);
  EXPECT_EQ(last.value("state", ""), "completed");
  EXPECT_TRUE(last.value("elevated", false));
  // The confirmation is reported once, as a start event in "running".
  int confirmations = 0;
  for (const auto& e : events) {
    if (e.value("state", "") == "running" && !e.contains("seq") && !e.contains("snapshot")) {
      ++confirmations;
    }
  }
  EXPECT_EQ(confirmations, 1);
  ASSERT_EQ(shared->grants.size(), 1u);
  EXPECT_EQ(shared->grants[0].id, "grant-0001");
  EXPECT_EQ(shared->grants[0].expires_at, "2026-01-01T00:05:00Z");

  // Used once: a replay is refused, and so is the same grant delivered
  // again, for as long as its signature lasts.
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-replayed", "id -u", "grant-0001"));
  EXPECT_EQ(c.rec.WaitEnd("job-replayed").at(0).value("error", ""), "elevation_unauthorized");
  EXPECT_FALSE(c.Grant(GrantFields{}));
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-redeliver", "id -u", "grant-0001"));
  EXPECT_EQ(c.rec.WaitEnd("job-redeliver").at(0).value("error", ""), "elevation_unauthorized");
  EXPECT_EQ(shared->starts.load(), 1);

  // A fence or a new generation drops a stored grant; the new generation
  // also closes the cached runner.
  GrantFields fresh;
  fresh.grant_id = "grant-0002";
  const Signed s = SignWithPython(kSeed, {fresh});
  ASSERT_EQ(s.signatures.size(), 1u);
  ASSERT_TRUE(c.Grant(fresh, s.signatures[0]));
  c.host->Fence();
  ASSERT_TRUE(c.host->Resume(1));
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-fenced-g", "id -u", "grant-0002"));
  EXPECT_EQ(c.rec.WaitEnd("job-fenced-g").at(0).value("error", ""), "elevation_unauthorized");
  c.host->SetGeneration(2);
  EXPECT_EQ(shared->closes.load(), 1);
}

TEST(GrantElevationTest, ARefusedConfirmationFailsTheJob) {
  auto shared = std::make_shared<FakeElevatedRunner::Shared>();
  shared->refuse = true;
  Config cfg;
  cfg.new_elevated_runner =
      [shared](const ElevatedBinding&) -> Result<std::unique_ptr<ElevatedRunner>> {
    return std::unique_ptr<ElevatedRunner>(std::make_unique<FakeElevatedRunner>(shared));
  };
  GrantConsole c(std::move(cfg));
  ASSERT_TRUE(c.Grant(GrantFields{}));
  c.host->HandleMessageFor("s", 1, ElevatedSubmit("job-refused", "id -u", "grant-0001"));
  const json::Value last = Final(c.rec.WaitEnd("job-refused"));
  EXPECT_EQ(last.value("state", ""), "failed");
  EXPECT_EQ(last.value("error", ""), "elevation_not_granted");
  // The runner that failed to start is forgotten and closed.
  EXPECT_EQ(shared->closes.load(), 1);
}

}  // namespace
}  // namespace qv::commandexec
