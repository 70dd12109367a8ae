#include "identity/pqsession/handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/codec.h"
#include "core/format.h"
#include "core/json.h"
#include "identity/pqsession/messages.h"

namespace qv::pqsession {
namespace {

constexpr std::size_t kNonceBytes = 32;
constexpr std::string_view kConfirmHostInfo = "quorvane pq v1 confirm host";
constexpr std::string_view kConfirmBrowserInfo = "quorvane pq v1 confirm browser";

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<void> SystemRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(Error::New("pqsession: random source failed"));
  }
  return {};
}

// HMAC-SHA256 under HKDF-Expand(prk, info) of `who` || th; the expanded key
// is wiped as soon as the code exists.
Result<std::array<std::uint8_t, 32>> ConfirmMAC(const KeySource& keys, std::string_view info,
                                                std::string_view who, const Hash32& th) {
  auto key = keys.Expand(info);
  if (!key) return Fail(key.error());
  std::array<std::uint8_t, 32> mac{};
  if (auto ok = HmacSha256(key->span(), who, th, mac); !ok) return Fail(ok.error());
  return mac;
}

}  // namespace

Result<mlkem::XWingEncapsulation> XWingEncapsulate(std::span<const std::uint8_t> pk,
                                                   const mlkem::Encapsulator& encap,
                                                   const mlkem::X25519PrivateKey& eph) {
  if (pk.size() != mlkem::kXWingPublicKeySize || !encap) return Fail(ErrInvalidXWing());
  auto enc = mlkem::XWingEncapsulate(pk, eph.span(), encap);
  if (!enc) return Fail(Errorf("%w: %w", ErrInvalidXWing(), enc.error()));
  return enc;
}

// ---- Session ------------------------------------------------------------------

Result<void> Session::Issue(std::string_view kind, std::string_view channel) {
  std::string key(kind);
  key.push_back(' ');
  key += channel;
  std::lock_guard lock(mu_);
  if (!issued_.insert(std::move(key)).second) return Fail(ErrAlreadyIssued());
  return {};
}

Result<std::shared_ptr<Sealer>> Session::Sealer(std::string_view channel) {
  if (auto ok = Issue("seal", channel); !ok) return Fail(ok.error());
  auto s = pqsession::Sealer::Make(keys_, Direction::kHostToBrowser, std::string(channel));
  if (!s) return Fail(s.error());
  return std::shared_ptr<pqsession::Sealer>(std::move(*s));
}

Result<std::unique_ptr<Opener>> Session::Opener(std::string_view channel, bool ordered) {
  if (auto ok = Issue("open", channel); !ok) return Fail(ok.error());
  return pqsession::Opener::Make(keys_, Direction::kBrowserToHost, std::string(channel), ordered,
                                 clock_);
}

std::string Session::TranscriptHash() const { return std::string(AsText(th_)); }

void Session::Destroy() { keys_->Destroy(); }

// ---- Responder ----------------------------------------------------------------

Result<std::unique_ptr<Responder>> NewResponder(ResponderConfig cfg) {
  if (cfg.host_key.size() != 32 || !cfg.sign_host || cfg.channels.empty()) {
    return Fail(ErrIncompleteConfig());
  }
  if (!cfg.rand) cfg.rand = SystemRandom;
  if (!cfg.encap) cfg.encap = mlkem::RandomEncapsulator();
  if (!cfg.eph_x) cfg.eph_x = [] { return mlkem::NewX25519PrivateKey(); };
  if (cfg.clock == nullptr) cfg.clock = &RealClock();
  return std::unique_ptr<Responder>(new Responder(std::move(cfg)));
}

Result<std::unique_ptr<Responder>> NewHostResponder(const Context& ctx,
                                                    std::shared_ptr<HostSigner> signer,
                                                    ResponderConfig cfg) {
  if (!signer) return Fail(ErrNoHostSigner());
  auto key = signer->PQSessionKey(ctx);
  if (!key) return Fail(key.error());
  if (key->size() != 32) return Fail(ErrBadHostSigner());
  cfg.host_key = *key;
  cfg.sign_host = [ctx, signer, pinned = *key](std::string_view message) -> Result<std::string> {
    if (message.size() != kHostStatementPrefix.size() + 32 ||
        !message.starts_with(kHostStatementPrefix)) {
      return Fail(ErrBadHostSigner());
    }
    auto sig = signer->SignPQSession(ctx, message.substr(kHostStatementPrefix.size()));
    if (!sig) return Fail(sig.error());
    if (sig->public_key.size() != pinned.size() ||
        CRYPTO_memcmp(sig->public_key.data(), pinned.data(), pinned.size()) != 0 ||
        !VerifyEd25519(pinned, message, sig->signature)) {
      return Fail(ErrBadHostSigner());
    }
    return std::move(sig->signature);
  };
  return NewResponder(std::move(cfg));
}

Responder::State Responder::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error Responder::FailLocked(Error err) {
  state_ = State::kFailed;
  if (keys_) keys_->Destroy();
  return err;
}

void Responder::Fail() {
  std::lock_guard lock(mu_);
  if (state_ == State::kDone) return;
  FailLocked(ErrOutOfOrder());
}

Result<std::string> Responder::Init(std::string_view raw) {
  std::lock_guard lock(mu_);
  // A late or repeated "pq_init" after the handshake finished is refused
  // without failing the responder: its key source is the live session's,
  // and destroying it would cut the session off at its next rekey.
  if (state_ == State::kDone) return qv::Fail(ErrOutOfOrder());
  auto resp = InitLocked(raw);
  if (!resp) return qv::Fail(FailLocked(resp.error()));
  return resp;
}

Result<std::shared_ptr<Session>> Responder::Fin(std::string_view raw) {
  std::lock_guard lock(mu_);
  if (state_ == State::kDone) return qv::Fail(ErrOutOfOrder());  // as in Init
  auto session = FinLocked(raw);
  if (!session) return qv::Fail(FailLocked(session.error()));
  return session;
}

Result<std::string> Responder::InitLocked(std::string_view raw) {
  if (state_ != State::kNew) return qv::Fail(ErrOutOfOrder());
  auto msg = internal::ParseStrict(raw, "pq_init", {"type", "v", "suite", "nonce", "pk"});
  if (!msg) return qv::Fail(msg.error());
  json::ObjectReader r(*msg);
  const auto v = r.I64("v");
  const auto suite = r.String("suite");
  const auto nonce_text = r.String("nonce");
  const auto pk_text = r.String("pk");
  if (!r.ok()) return qv::Fail(ErrMalformed());
  if (v.value_or(0) != 1 || suite.value_or("") != kSuite) return qv::Fail(ErrUnsupportedSuite());
  auto browser_nonce = internal::DecodeField(nonce_text.value_or(""), kNonceBytes);
  if (!browser_nonce) return qv::Fail(browser_nonce.error());
  auto pk = internal::DecodeField(pk_text.value_or(""), mlkem::kXWingPublicKeySize);
  if (!pk) return qv::Fail(pk.error());
  if (!cfg_.operator_key) return qv::Fail(ErrNoOperatorKey());

  auto eph = cfg_.eph_x();
  if (!eph) return qv::Fail(eph.error());
  auto enc = XWingEncapsulate(AsBytes(*pk), cfg_.encap, *eph);
  if (!enc) return qv::Fail(ErrMalformed());

  std::string host_nonce(kNonceBytes, '\0');
  if (auto ok = cfg_.rand({reinterpret_cast<std::uint8_t*>(host_nonce.data()), kNonceBytes}); !ok) {
    return qv::Fail(ok.error());  // enc, ss included, wipes itself on return
  }

  TranscriptInput in{
      .mode = cfg_.mode,
      .session_id = cfg_.session_id,
      .generation = cfg_.generation,
      .operator_spki = cfg_.operator_key->SPKI(),
      .host_key = cfg_.host_key,
      .fp_browser = cfg_.fp_browser,
      .fp_host = cfg_.fp_host,
      .channels = cfg_.channels,
      .browser_nonce = *browser_nonce,
      .pk = *pk,
      .host_nonce = host_nonce,
      .ct = std::string(AsText(enc->ciphertext)),
  };
  auto th = pqsession::TranscriptHash(in);
  if (!th) return qv::Fail(th.error());

  auto keys = KeySource::Extract(*th, enc->shared_secret.span());
  OPENSSL_cleanse(enc->shared_secret.data(), enc->shared_secret.size());
  if (!keys) return qv::Fail(keys.error());
  keys_ = std::move(*keys);

  auto mac = ConfirmMAC(*keys_, kConfirmHostInfo, "host", *th);
  if (!mac) return qv::Fail(mac.error());

  auto sig = cfg_.sign_host(HostStatement(AsText(*th)));
  if (!sig) return qv::Fail(Errorf("%w: %w", ErrHostSignature(), sig.error()));
  if (sig->size() != 64) return qv::Fail(ErrHostSignature());

  th_ = *th;
  state_ = State::kAnswered;
  json::Value resp = json::Value::object();
  resp["type"] = "pq_resp";
  resp["nonce"] = Base64UrlEncode(host_nonce);
  resp["ct"] = Base64UrlEncode(in.ct);
  resp["host_key"] = Base64UrlEncode(cfg_.host_key);
  resp["host_sig"] = Base64UrlEncode(*sig);
  resp["mac"] = Base64UrlEncode(std::span<const std::uint8_t>(*mac));
  return json::Write(resp);
}

Result<std::shared_ptr<Session>> Responder::FinLocked(std::string_view raw) {
  if (state_ != State::kAnswered) return qv::Fail(ErrOutOfOrder());
  auto msg = internal::ParseStrict(raw, "pq_fin", {"type", "sig", "mac"});
  if (!msg) return qv::Fail(msg.error());
  json::ObjectReader r(*msg);
  const auto sig_text = r.String("sig");
  const auto mac_text = r.String("mac");
  if (!r.ok()) return qv::Fail(ErrMalformed());
  auto sig = internal::DecodeField(sig_text.value_or(""), 64);
  if (!sig) return qv::Fail(sig.error());
  auto mac = internal::DecodeField(mac_text.value_or(""), 32);
  if (!mac) return qv::Fail(mac.error());

  // The signature is tested before the code.
  if (!cfg_.operator_key->Verify(OperatorStatement(AsText(th_)), *sig)) {
    return qv::Fail(ErrBadSignature());
  }
  auto want = ConfirmMAC(*keys_, kConfirmBrowserInfo, "browser", th_);
  if (!want) return qv::Fail(want.error());
  const bool equal = CRYPTO_memcmp(want->data(), mac->data(), want->size()) == 0;
  OPENSSL_cleanse(want->data(), want->size());
  if (!equal) return qv::Fail(ErrBadMAC());

  state_ = State::kDone;
  return std::shared_ptr<Session>(new Session(keys_, th_, *cfg_.clock));
}

}  // namespace qv::pqsession
