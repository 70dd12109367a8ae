// The browser's side of the handshake for unit tests and the fuzz targets,
// built on our own primitives (the independent check is the Python oracle).
// Also a P-256 operator key pair. Free of gtest, so fuzz targets can use it:
// a failing step throws.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/codec.h"
#include "core/json.h"
#include "identity/mlkem/xwing.h"
#include "identity/pqsession/handshake.h"

namespace qv::pqsession::testing {

// An ECDSA P-256 key pair; Sign answers r || s.
class OperatorPair {
 public:
  OperatorPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_, &der);
    spki_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    public_ = P256OperatorKey::FromSPKI(spki_).value();
  }
  ~OperatorPair() { EVP_PKEY_free(key_); }
  OperatorPair(const OperatorPair&) = delete;
  OperatorPair& operator=(const OperatorPair&) = delete;

  const std::string& spki() const { return spki_; }
  std::shared_ptr<P256OperatorKey> public_key() const { return public_; }

  // The DER signature OpenSSL makes.
  std::string SignDER(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    std::string der(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    der.resize(len);
    return der;
  }
  std::string Sign(std::string_view message) const {
    const std::string der = SignDER(message);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }

 private:
  EVP_PKEY* key_;
  std::string spki_;
  std::shared_ptr<P256OperatorKey> public_;
};

inline std::string Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The browser: its X-Wing key and nonce, and what it learns from pq_resp.
struct Browser {
  mlkem::XWingPrivateKey key = mlkem::XWingKeyGen().value();
  std::string nonce = std::string(32, '\x5a');

  json::Value InitValue() const {
    json::Value v = json::Value::object();
    v["type"] = "pq_init";
    v["v"] = 1;
    v["suite"] = std::string(kSuite);
    v["nonce"] = Base64UrlEncode(nonce);
    v["pk"] = Base64UrlEncode(key.PublicKey());
    return v;
  }
  std::string Init() const { return json::Write(InitValue()); }

  // Checks pq_resp against the configuration and keeps the key source.
  void Accept(std::string_view resp_text, const ResponderConfig& cfg, const std::string& spki) {
    auto resp = json::Parse(resp_text).value();
    ct = Base64UrlDecode(resp["ct"].get<std::string>()).value();
    host_nonce = Base64UrlDecode(resp["nonce"].get<std::string>()).value();
    host_key = Base64UrlDecode(resp["host_key"].get<std::string>()).value();
    host_sig = Base64UrlDecode(resp["host_sig"].get<std::string>()).value();
    host_mac = Base64UrlDecode(resp["mac"].get<std::string>()).value();
    TranscriptInput in{.mode = cfg.mode,
                       .session_id = cfg.session_id,
                       .generation = cfg.generation,
                       .operator_spki = spki,
                       .host_key = host_key,
                       .fp_browser = cfg.fp_browser,
                       .fp_host = cfg.fp_host,
                       .channels = cfg.channels,
                       .browser_nonce = nonce,
                       .pk = Text(key.PublicKey()),
                       .host_nonce = host_nonce,
                       .ct = ct};
    th = Text(TranscriptHash(in).value());
    auto ss = mlkem::XWingDecapsulate(key, Bytes(ct)).value();
    keys = KeySource::Extract(Bytes(th), ss.span()).value();
  }

  std::string Mac(std::string_view info, std::string_view who) const {
    auto k = keys->Expand(info).value();
    std::array<std::uint8_t, 32> mac{};
    HmacSha256(k.span(), who, Bytes(th), mac).value();
    return Text(mac);
  }
  std::string Fin(const OperatorPair& op) const {
    return FinWith(op.Sign(OperatorStatement(th)),
                   Mac("quorvane pq v1 confirm browser", "browser"));
  }
  static std::string FinWith(std::string_view sig, std::string_view mac) {
    json::Value v = json::Value::object();
    v["type"] = "pq_fin";
    v["sig"] = Base64UrlEncode(sig);
    v["mac"] = Base64UrlEncode(mac);
    return json::Write(v);
  }

  std::string ct, host_nonce, host_key, host_sig, host_mac, th;
  std::shared_ptr<KeySource> keys;
};

}  // namespace qv::pqsession::testing
