#include "identity/pqsession/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/context.h"
#include "core/fake_clock.h"
#include "core/json.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/prover.h"
#include "identity/hostkey/store.h"
#include "identity/pqsession/initiator_test_util.h"
#include "identity/pqsession/record_testing.h"
#include "platform/keystore/fake_keystore.h"

namespace qv::pqsession {
namespace {

using testing::Browser;
using testing::Bytes;
using testing::OperatorPair;
using testing::Text;

class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : signer_(NewEphemeralSigner().value()) {
    cfg_.mode = "webrtc";
    cfg_.session_id = "session-1";
    cfg_.generation = 7;
    cfg_.operator_key = op_.public_key();
    cfg_.fp_browser = std::string(32, 'b');
    cfg_.fp_host = std::string(32, 'h');
    cfg_.channels = {"input", "control"};
  }

  std::unique_ptr<Responder> MakeResponder() {
    return NewHostResponder(Context::Background(), signer_, cfg_).value();
  }

  // Init and Fin; the responder stays with the fixture.
  std::shared_ptr<Session> Establish() {
    responder_ = MakeResponder();
    auto resp = responder_->Init(browser_.Init());
    EXPECT_TRUE(resp.has_value()) << resp.error().Text();
    browser_.Accept(*resp, cfg_, op_.spki());
    auto session = responder_->Fin(browser_.Fin(op_));
    EXPECT_TRUE(session.has_value()) << session.error().Text();
    return *session;
  }

  OperatorPair op_;
  std::shared_ptr<EphemeralSigner> signer_;
  ResponderConfig cfg_;
  Browser browser_;
  std::unique_ptr<Responder> responder_;
};

TEST_F(HandshakeTest, BothSidesAgreeAndRecordsFlow) {
  auto session = Establish();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->TranscriptHash(), browser_.th);
  EXPECT_EQ(browser_.host_key, signer_->PQSessionKey(Context::Background()).value());
  EXPECT_TRUE(VerifyEd25519(browser_.host_key, HostStatement(browser_.th), browser_.host_sig));
  EXPECT_EQ(browser_.host_mac, browser_.Mac("quorvane pq v1 confirm host", "host"));
  EXPECT_EQ(responder_->state(), Responder::State::kDone);

  // Host to browser.
  auto sealer = session->Sealer("input").value();
  FakeClock clock;
  auto browser_opener =
      RecordTestPeer::MakeOpener(browser_.keys, Direction::kHostToBrowser, "input", true, clock)
          .value();
  auto rec = sealer->Seal(kRecordText, "hello", "").value();
  auto got = browser_opener->Open(rec).value();
  EXPECT_EQ(got.type, kRecordText);
  EXPECT_EQ(got.payload, "hello");
  // Browser to host.
  auto opener = session->Opener("input", false).value();
  auto browser_sealer =
      RecordTestPeer::MakeSealer(browser_.keys, Direction::kBrowserToHost, "input").value();
  got = opener->Open(browser_sealer->Seal(kRecordBinary, std::string(300, 'x')).value()).value();
  EXPECT_EQ(got.type, kRecordBinary);
  EXPECT_EQ(got.payload, std::string(300, 'x'));
}

// Every malformed or refused pq_init, with the code the browser is sent.
TEST_F(HandshakeTest, RefusesBadInit) {
  auto with = [&](auto edit) {
    json::Value v = browser_.InitValue();
    edit(v);
    return json::Write(v);
  };
  std::string padded = browser_.Init();
  padded.append(kMaxMessageBytes - padded.size(), ' ');
  std::string pk = Text(browser_.key.PublicKey());
  std::string big_coeff = pk;
  big_coeff[0] = '\xff';
  big_coeff[1] = static_cast<char>(big_coeff[1] | 0x0f);  // first coefficient 4095 >= q
  std::string low_order = pk;
  std::fill(low_order.end() - 32, low_order.end(), '\0');
  std::string nonce_bits = Base64UrlEncode(browser_.nonce);
  {
    // 32 bytes leave the last character's four low bits spare; set one.
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    nonce_bits.back() = kAlphabet[kAlphabet.find(nonce_bits.back()) | 1];
  }
  ASSERT_NE(nonce_bits.back(), Base64UrlEncode(browser_.nonce).back());

  const struct {
    const char* name;
    std::string msg;
    const Error& want;
  } kCases[] = {
      {"one byte over the cap", padded + " ", ErrMalformed()},
      {"empty", "", ErrMalformed()},
      {"not JSON", "pq_init", ErrMalformed()},
      {"array", "[1]", ErrMalformed()},
      {"null", "null", ErrMalformed()},
      {"second value", browser_.Init() + "{}", ErrMalformed()},
      {"extra member", with([](auto& v) { v["x"] = 1; }), ErrMalformed()},
      {"type pq_fin", with([](auto& v) { v["type"] = "pq_fin"; }), ErrMalformed()},
      {"type missing", with([](auto& v) { v.erase("type"); }), ErrMalformed()},
      {"v as text", with([](auto& v) { v["v"] = "1"; }), ErrMalformed()},
      {"v fractional", with([](auto& v) { v["v"] = 1.5; }), ErrMalformed()},
      {"nonce a number", with([](auto& v) { v["nonce"] = 5; }), ErrMalformed()},
      {"v 2", with([](auto& v) { v["v"] = 2; }), ErrUnsupportedSuite()},
      {"v missing", with([](auto& v) { v.erase("v"); }), ErrUnsupportedSuite()},
      {"v null", with([](auto& v) { v["v"] = nullptr; }), ErrUnsupportedSuite()},
      {"other suite", with([](auto& v) { v["suite"] = "xwing-hkdf256-chacha"; }),
       ErrUnsupportedSuite()},
      {"nonce missing", with([](auto& v) { v.erase("nonce"); }), ErrMalformed()},
      {"nonce 44 chars", with([&](auto& v) { v["nonce"] = Base64UrlEncode(browser_.nonce) + "A"; }),
       ErrMalformed()},
      {"nonce spare bits", with([&](auto& v) { v["nonce"] = nonce_bits; }), ErrMalformed()},
      {"nonce padded", with([&](auto& v) { v["nonce"] = Base64StdEncode(browser_.nonce); }),
       ErrMalformed()},
      {"nonce 31 bytes", with([&](auto& v) { v["nonce"] = Base64UrlEncode(std::string(31, 'n')); }),
       ErrMalformed()},
      {"pk short", with([&](auto& v) { v["pk"] = Base64UrlEncode(pk.substr(1)); }), ErrMalformed()},
      {"pk coefficient >= q", with([&](auto& v) { v["pk"] = Base64UrlEncode(big_coeff); }),
       ErrMalformed()},
      {"pk low-order X25519", with([&](auto& v) { v["pk"] = Base64UrlEncode(low_order); }),
       ErrMalformed()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = MakeResponder();
    auto got = r->Init(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(ErrorCode(got.error()), ErrorCode(c.want));
    EXPECT_EQ(r->state(), Responder::State::kFailed);
    // A failed responder never answers again.
    EXPECT_TRUE(Is(r->Init(browser_.Init()).error(), ErrOutOfOrder()));
  }
  // The cap is inclusive.
  auto r = MakeResponder();
  EXPECT_TRUE(r->Init(padded).has_value());
}

TEST_F(HandshakeTest, RefusesConfigurationsInit) {
  const struct {
    const char* name;
    void (*edit)(ResponderConfig&);
    const Error& want;
    std::string_view code;
  } kCases[] = {
      {"no operator key", [](ResponderConfig& c) { c.operator_key = nullptr; }, ErrNoOperatorKey(),
       "pq_no_operator_key"},
      {"relay with fingerprints", [](ResponderConfig& c) { c.mode = "relay"; },
       ErrInvalidTranscript(), "pq_malformed"},
      {"webrtc without fingerprints", [](ResponderConfig& c) { c.fp_host.clear(); },
       ErrInvalidTranscript(), "pq_malformed"},
      {"unknown mode", [](ResponderConfig& c) { c.mode = "tcp"; }, ErrInvalidTranscript(),
       "pq_malformed"},
      {"no session id", [](ResponderConfig& c) { c.session_id.clear(); }, ErrInvalidTranscript(),
       "pq_malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponderConfig cfg = cfg_;
    c.edit(cfg);
    auto r = NewHostResponder(Context::Background(), signer_, cfg).value();
    auto got = r->Init(browser_.Init());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(ErrorCode(got.error()), c.code);
  }
}

TEST_F(HandshakeTest, RefusesBadFin) {
  const struct {
    const char* name;
    bool bad_sig, bad_mac;
    std::string (*edit)(std::string fin);
    const Error& want;
  } kCases[] = {
      {"bad signature and code: signature first", true, true, nullptr, ErrBadSignature()},
      {"bad code", false, true, nullptr, ErrBadMAC()},
      {"extra member", false, false,
       [](std::string f) { return f.substr(0, f.size() - 1) + ",\"x\":null}"; }, ErrMalformed()},
      {"type pq_init", false, false,
       [](std::string f) { return f.replace(f.find("pq_fin"), 6, "pq_init"); }, ErrMalformed()},
      {"missing mac", false, false,
       [](std::string) { return std::string(R"({"type":"pq_fin","sig":"AA"})"); }, ErrMalformed()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = MakeResponder();
    browser_.Accept(r->Init(browser_.Init()).value(), cfg_, op_.spki());
    std::string sig = op_.Sign(OperatorStatement(browser_.th));
    std::string mac = browser_.Mac("quorvane pq v1 confirm browser", "browser");
    if (c.bad_sig) sig[10] ^= 1;
    if (c.bad_mac) mac[31] ^= 1;
    std::string fin = Browser::FinWith(sig, mac);
    if (c.edit) fin = c.edit(fin);
    auto got = r->Fin(fin);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(r->state(), Responder::State::kFailed);
  }
  // A DER signature, the form OpenSSL makes by default, is not the wire form.
  auto r = MakeResponder();
  browser_.Accept(r->Init(browser_.Init()).value(), cfg_, op_.spki());
  auto got = r->Fin(Browser::FinWith(op_.SignDER(OperatorStatement(browser_.th)),
                                     browser_.Mac("quorvane pq v1 confirm browser", "browser")));
  EXPECT_TRUE(Is(got.error(), ErrMalformed())) << got.error().Text();
}

TEST_F(HandshakeTest, OutOfOrderMessagesFailAnUnfinishedHandshake) {
  auto r = MakeResponder();
  EXPECT_TRUE(Is(r->Fin(Browser::FinWith(std::string(64, 's'), std::string(32, 'm'))).error(),
                 ErrOutOfOrder()));
  EXPECT_EQ(r->state(), Responder::State::kFailed);

  r = MakeResponder();
  auto resp = r->Init(browser_.Init());
  ASSERT_TRUE(resp.has_value());
  browser_.Accept(*resp, cfg_, op_.spki());
  EXPECT_TRUE(Is(r->Init(browser_.Init()).error(), ErrOutOfOrder()));
  EXPECT_EQ(r->state(), Responder::State::kFailed);
  // The answered key source was destroyed, and Fin is out of order too.
  EXPECT_TRUE(Is(r->Fin(browser_.Fin(op_)).error(), ErrOutOfOrder()));

  r = MakeResponder();
  browser_.Accept(r->Init(browser_.Init()).value(), cfg_, op_.spki());
  r->Fail();
  EXPECT_EQ(r->state(), Responder::State::kFailed);
  EXPECT_TRUE(Is(r->Fin(browser_.Fin(op_)).error(), ErrOutOfOrder()));
}

// A late or repeated pq_init or pq_fin after the session exists is refused,
// but must not wipe the live session's key source: the next derivation (a
// new channel, a new epoch) has to keep working.
TEST_F(HandshakeTest, LateMessagesKeepTheEstablishedSession) {
  auto session = Establish();
  ASSERT_TRUE(session);
  auto sealer = session->Sealer("input").value();

  auto late_init = responder_->Init(browser_.Init());
  ASSERT_FALSE(late_init.has_value());
  EXPECT_TRUE(Is(late_init.error(), ErrOutOfOrder()));
  auto late_fin = responder_->Fin(browser_.Fin(op_));
  ASSERT_FALSE(late_fin.has_value());
  EXPECT_TRUE(Is(late_fin.error(), ErrOutOfOrder()));
  responder_->Fail();
  EXPECT_EQ(responder_->state(), Responder::State::kDone);

  EXPECT_TRUE(session->Opener("control", true).has_value());
  RecordTestPeer::SetSealerUsage(*sealer, kRecordsPerEpoch, 0);
  auto rec = sealer->Seal(kRecordText, "next epoch");
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  EXPECT_EQ(static_cast<unsigned char>((*rec)[1]), 1);
}

TEST_F(HandshakeTest, DestroyStopsNewDerivationsOnly) {
  auto session = Establish();
  ASSERT_TRUE(session);
  auto sealer = session->Sealer("input").value();
  session->Destroy();
  EXPECT_TRUE(sealer->Seal(kRecordText, "current epoch").has_value());
  EXPECT_TRUE(Is(session->Opener("input", true).error(), ErrRecordRejected()));
  RecordTestPeer::SetSealerUsage(*sealer, kRecordsPerEpoch, 0);
  EXPECT_TRUE(Is(sealer->Seal(kRecordText, "x").error(), ErrRecordRejected()));
  EXPECT_EQ(RecordTestPeer::SealerEpoch(*sealer), 0u);
}

TEST_F(HandshakeTest, EachSealerAndOpenerIsIssuedOnce) {
  auto session = Establish();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Sealer("input").has_value());
  EXPECT_TRUE(Is(session->Sealer("input").error(), ErrAlreadyIssued()));
  ASSERT_TRUE(session->Opener("input", true).has_value());
  EXPECT_TRUE(Is(session->Opener("input", false).error(), ErrAlreadyIssued()));
  EXPECT_TRUE(session->Sealer("control").has_value());
}

TEST_F(HandshakeTest, InjectedSourcesFailTheirWay) {
  const Error rand_err = Error::New("rand broke");
  const Error eph_err = Error::New("eph broke");
  const struct {
    const char* name;
    void (*edit)(ResponderConfig&, const Error&, const Error&);
    std::function<bool(const Error&)> want;
  } kCases[] = {
      {"random source",
       [](ResponderConfig& c, const Error& e, const Error&) {
         c.rand = [e](std::span<std::uint8_t>) -> Result<void> { return Fail(e); };
       },
       [&](const Error& err) { return err.SameAs(rand_err); }},
      {"ephemeral key",
       [](ResponderConfig& c, const Error&, const Error& e) {
         c.eph_x = [e]() -> Result<mlkem::X25519PrivateKey> { return Fail(e); };
       },
       [&](const Error& err) { return err.SameAs(eph_err); }},
      {"ML-KEM half",
       [](ResponderConfig& c, const Error& e, const Error&) {
         c.encap = [e](std::span<const std::uint8_t>) -> Result<mlkem::Encapsulation> {
           return Fail(e);
         };
       },
       [](const Error& err) { return err.SameAs(ErrMalformed()); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponderConfig cfg = cfg_;
    c.edit(cfg, rand_err, eph_err);
    auto r = NewHostResponder(Context::Background(), signer_, cfg).value();
    auto got = r->Init(browser_.Init());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(c.want(got.error())) << got.error().Text();
    EXPECT_EQ(ErrorCode(got.error()), "pq_malformed");
  }
}

// A signer that can be told to misbehave.
class FakeSigner final : public HostSigner {
 public:
  explicit FakeSigner(std::shared_ptr<EphemeralSigner> real) : real_(std::move(real)) {}
  Result<std::string> PQSessionKey(const Context& ctx) override {
    if (key_err) return Fail(*key_err);
    if (short_key) return std::string(31, 'k');
    return real_->PQSessionKey(ctx);
  }
  Result<HostSignature> SignPQSession(const Context& ctx, std::string_view hash) override {
    if (sign_err) return Fail(*sign_err);
    auto sig = real_->SignPQSession(ctx, hash);
    if (sig && other_key) sig->public_key[0] ^= 1;
    if (sig && bad_sig) sig->signature[0] ^= 1;
    return sig;
  }
  std::optional<Error> key_err, sign_err;
  bool short_key = false, other_key = false, bad_sig = false;

 private:
  std::shared_ptr<EphemeralSigner> real_;
};

TEST_F(HandshakeTest, HostSignerFailures) {
  EXPECT_TRUE(
      Is(NewHostResponder(Context::Background(), nullptr, cfg_).error(), ErrNoHostSigner()));
  auto fake = std::make_shared<FakeSigner>(signer_);
  const Error key_err = Error::New("keychain locked");
  fake->key_err = key_err;
  EXPECT_TRUE(NewHostResponder(Context::Background(), fake, cfg_).error().SameAs(key_err));
  fake->key_err.reset();
  fake->short_key = true;
  EXPECT_TRUE(Is(NewHostResponder(Context::Background(), fake, cfg_).error(), ErrBadHostSigner()));
  fake->short_key = false;

  const Error busy = ErrBusy();
  const struct {
    const char* name;
    void (*edit)(FakeSigner&, const Error&);
    const Error& want_cause;
  } kCases[] = {
      {"another key", [](FakeSigner& f, const Error&) { f.other_key = true; }, ErrBadHostSigner()},
      {"bad signature", [](FakeSigner& f, const Error&) { f.bad_sig = true; }, ErrBadHostSigner()},
      {"signer error", [](FakeSigner& f, const Error& e) { f.sign_err = e; }, ErrBusy()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_shared<FakeSigner>(signer_);
    auto r = NewHostResponder(Context::Background(), f, cfg_).value();
    c.edit(*f, busy);
    auto got = r->Init(browser_.Init());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrHostSignature()));
    EXPECT_TRUE(Is(got.error(), c.want_cause));
    EXPECT_EQ(got.error().Text(), "pqsession: host signature unavailable: " + c.want_cause.Text());
  }
}

// The stored host key's signer answers through the adapter, and the
// browser sees that key in pq_resp.
TEST_F(HandshakeTest, StoredHostKeyThroughProverSigner) {
  auto store = std::make_shared<hostkey::KeychainItemStore>(
      std::make_shared<platform::FakeKeyStore>(), "com.example.pq.hostkey");
  auto prover = hostkey::NewLocalProver(
      store, [] { return std::string("0123456789abcdef0123456789abcdef"); }, nullptr);
  auto signer = std::make_shared<ProverSigner>(prover);
  auto r = NewHostResponder(Context::Background(), signer, cfg_).value();
  auto resp = r->Init(browser_.Init());
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  browser_.Accept(*resp, cfg_, op_.spki());
  const auto key = prover->Key(Context::Background()).value();
  EXPECT_EQ(browser_.host_key, key->PublicKey());
  EXPECT_TRUE(VerifyEd25519(browser_.host_key, HostStatement(browser_.th), browser_.host_sig));
  EXPECT_TRUE(r->Fin(browser_.Fin(op_)).has_value());

  // Without key storage the prover's error comes back unchanged.
  auto no_store =
      std::make_shared<ProverSigner>(hostkey::NewLocalProver(nullptr, nullptr, nullptr));
  auto err = NewHostResponder(Context::Background(), no_store, cfg_).error();
  EXPECT_TRUE(Is(err, hostkey::ErrNoKeyStorage())) << err.Text();
}

TEST(ResponderConfigTest, RequiresHostKeySigningAndChannels) {
  ResponderConfig base;
  base.host_key = std::string(32, 'k');
  base.sign_host = [](std::string_view) -> Result<std::string> { return std::string(64, 's'); };
  base.channels = {"c"};
  EXPECT_TRUE(NewResponder(base).has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ResponderConfig cfg = base;
    if (i == 0) cfg.host_key.pop_back();
    if (i == 1) cfg.sign_host = nullptr;
    if (i == 2) cfg.channels.clear();
    EXPECT_TRUE(Is(NewResponder(cfg).error(), ErrIncompleteConfig()));
  }
}

TEST(TranscriptTest, ChannelOrderDoesNotMatterButRepeatsDo) {
  TranscriptInput in{.mode = "relay",
                     .session_id = "s",
                     .generation = 18446744073709551615u,
                     .operator_spki = "spki",
                     .host_key = std::string(32, 'k'),
                     .fp_browser = "",
                     .fp_host = "",
                     .channels = {"b", "a", "c"},
                     .browser_nonce = std::string(32, 'n'),
                     .pk = std::string(1216, 'p'),
                     .host_nonce = std::string(32, 'h'),
                     .ct = std::string(1120, 'c')};
  const auto h = TranscriptHash(in).value();
  auto t = Transcript(in).value();
  EXPECT_NE(t.find(std::string("\0\0\0\x14"
                               "18446744073709551615",
                               24)),
            std::string::npos);
  EXPECT_NE(t.find(std::string("\0\0\0\x05"
                               "a,b,c",
                               9)),
            std::string::npos);
  in.channels = {"c", "b", "a"};
  EXPECT_EQ(TranscriptHash(in).value(), h);
  in.channels = {"c", "b", "a", "a"};
  EXPECT_NE(TranscriptHash(in).value(), h);
  EXPECT_EQ(ChannelsField({"b", "a", "a"}), "a,a,b");
  in.channels.clear();
  EXPECT_TRUE(Is(TranscriptHash(in).error(), ErrInvalidTranscript()));
}

TEST(MessagesTest, ErrorVocabulary) {
  const struct {
    Error err;
    std::string_view code;
  } kCases[] = {
      {ErrUnsupportedSuite(), "pq_unsupported_suite"},
      {ErrKeyChanged(), "pq_key_changed"},
      {ErrBadSignature(), "pq_bad_signature"},
      {ErrBadMAC(), "pq_bad_mac"},
      {ErrNoOperatorKey(), "pq_no_operator_key"},
      {ErrTimeout(), "pq_timeout"},
      {ErrRequired(), "pq_required"},
      {ErrBusy(), "pq_busy"},
      {ErrMalformed(), "pq_malformed"},
      {ErrOutOfOrder(), "pq_malformed"},
      {Error::New("anything else"), "pq_malformed"},
      {Error::Wrap("relay: x", {ErrTimeout()}), "pq_timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(ErrorCode(c.err), c.code);
    const std::string msg = ErrorMessage(c.code);
    EXPECT_EQ(msg, R"({"type":"pq_error","code":")" + std::string(c.code) + "\"}");
    EXPECT_EQ(ParseError(msg), c.code);
    EXPECT_EQ(MessageType(msg), "pq_error");
  }
  EXPECT_EQ(ParseError(R"({"type":"pq_error","code":"pq_other"})"), "");
  EXPECT_EQ(ParseError(R"({"type":"pq_error","code":"pq_busy","x":1})"), "");
  EXPECT_EQ(ParseError(R"({"type":"pq_fin","code":"pq_busy"})"), "");
  EXPECT_EQ(MessageType("not json"), "");
  EXPECT_EQ(MessageType(""), "");
  EXPECT_EQ(MessageType(R"({"type":5})"), "");
  EXPECT_EQ(MessageType(R"({"type":"pq_fin","anything":[1,{}]})"), "pq_fin");
  std::string big = R"({"type":"pq_init","pad":")" + std::string(3072, 'x') + "\"}";
  EXPECT_EQ(MessageType(big), "");
}

TEST(SignerTest, OperatorKeyAcceptsOnlyRawP256Signatures) {
  OperatorPair op;
  auto key = op.public_key();
  const std::string msg = "quorvane-operator-pq-v1\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  const std::string sig = op.Sign(msg);
  EXPECT_TRUE(key->Verify(msg, sig));
  EXPECT_EQ(key->SPKI(), op.spki());
  EXPECT_FALSE(key->Verify(msg + "!", sig));
  EXPECT_FALSE(key->Verify(msg, op.SignDER(msg)));
  EXPECT_FALSE(key->Verify(msg, sig.substr(0, 63)));
  EXPECT_FALSE(key->Verify(msg, sig + '\0'));
  EXPECT_FALSE(key->Verify(msg, std::string(64, '\0')));

  EXPECT_TRUE(P256OperatorKey::FromClientKey(Base64UrlEncode(op.spki())).has_value());
  EXPECT_FALSE(P256OperatorKey::FromClientKey(std::string(161, 'A')).has_value());
  EXPECT_FALSE(P256OperatorKey::FromClientKey(Base64StdEncode(op.spki())).has_value());
  EXPECT_FALSE(P256OperatorKey::FromSPKI(op.spki() + "x").has_value());
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(p384, &der);
  EXPECT_FALSE(P256OperatorKey::FromSPKI(std::string(reinterpret_cast<char*>(der), n)).has_value());
  OPENSSL_free(der);
  EVP_PKEY_free(p384);
}

TEST(SignerTest, EphemeralSignerSignsTheHostStatement) {
  auto s = NewEphemeralSigner().value();
  const std::string hash(32, '\x42');
  auto sig = s->SignPQSession(Context::Background(), hash).value();
  EXPECT_EQ(sig.public_key, s->PQSessionKey(Context::Background()).value());
  EXPECT_TRUE(VerifyEd25519(sig.public_key, HostStatement(hash), sig.signature));
  EXPECT_EQ(HostStatement(hash).size(), 59u);
  EXPECT_EQ(OperatorStatement(hash).size(), 56u);
  EXPECT_TRUE(
      Is(s->SignPQSession(Context::Background(), hash.substr(1)).error(), ErrBadHostSigner()));
  EXPECT_NE(NewEphemeralSigner().value()->PQSessionKey(Context::Background()).value(),
            sig.public_key);
}

}  // namespace
}  // namespace qv::pqsession
