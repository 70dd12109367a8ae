// The DTLS identity of one peer connection: an ECDSA P-256 key and its
// self-signed certificate, as WebRTC endpoints use them, named in SDP by the
// SHA-256 fingerprint of the DER.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::rtc::dtls {

using Sha256Digest = std::array<uint8_t, 32>;

// Immutable after creation; shared by the transports that present it, from
// any thread.
class Certificate {
 public:
  // A fresh P-256 key and a self-signed certificate for it: random serial,
  // valid from a day ago (peers with a slow clock still accept it) to 30 days
  // ahead.
  static Result<std::shared_ptr<Certificate>> Generate();

  // A certificate and its private key from PEM; the key must belong to the
  // certificate.
  static Result<std::shared_ptr<Certificate>> FromPem(std::string_view cert_pem,
                                                      std::string_view key_pem);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // "AB:CD:..." as in `a=fingerprint:sha-256 AB:CD:...`.
  const std::string& Fingerprint() const { return fingerprint_text_; }
  const Sha256Digest& FingerprintBytes() const { return fingerprint_; }

  std::span<const uint8_t> Der() const { return der_; }
  std::string CertificatePem() const;
  // The private key in PKCS#8 PEM. Secret: never log it.
  std::string PrivateKeyPem() const;

  // For the transport that presents it; owned by this object.
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Certificate(X509* x509, EVP_PKEY* key, std::vector<uint8_t> der);

  X509* x509_;
  EVP_PKEY* key_;
  std::vector<uint8_t> der_;
  Sha256Digest fingerprint_;
  std::string fingerprint_text_;
};

Sha256Digest Sha256(std::span<const uint8_t> data);

// Uppercase hex bytes joined by colons.
std::string FormatFingerprint(std::span<const uint8_t> digest);

// Reads "ab:CD:..." (any case, colons between every byte) into 32 bytes.
Result<Sha256Digest> ParseSha256Fingerprint(std::string_view text);

}  // namespace qv::rtc::dtls
