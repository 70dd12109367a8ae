#include "rtc/dtls/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

namespace qv::rtc::dtls {
namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;
constexpr char kCommonName[] = "quorvane-dtls";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::vector<uint8_t>> DerOf(X509* x509) {
  const int len = i2d_X509(x509, nullptr);
  if (len <= 0) return Fail(Error::New("dtls: cannot encode the certificate"));
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* out = der.data();
  if (i2d_X509(x509, &out) != len) return Fail(Error::New("dtls: cannot encode the certificate"));
  return der;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

BioPtr ReadOnlyBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Certificate::Certificate(X509* x509, EVP_PKEY* key, std::vector<uint8_t> der)
    : x509_(x509), key_(key), der_(std::move(der)) {
  fingerprint_ = Sha256(der_);
  fingerprint_text_ = FormatFingerprint(fingerprint_);
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Error::New("dtls: cannot generate a P-256 key"));
  X509Ptr x509(X509_new());
  if (!x509) return Fail(Error::New("dtls: cannot allocate a certificate"));

  // 127 random bits: positive, and never the all-zero serial.
  uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Fail(Error::New("dtls: no randomness for the certificate serial"));
  }
  serial_bytes[0] = static_cast<uint8_t>((serial_bytes[0] & 0x7f) | 0x01);
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));

  X509_NAME* name = X509_get_subject_name(x509.get());
  const bool ok = serial && X509_set_version(x509.get(), X509_VERSION_3) == 1 &&
                  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -kSecondsPerDay) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 30 * kSecondsPerDay) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(kCommonName),
                                             -1, -1, 0) == 1 &&
                  X509_set_issuer_name(x509.get(), name) == 1 &&
                  X509_set_pubkey(x509.get(), key.get()) == 1 &&
                  X509_sign(x509.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail(Error::New("dtls: cannot build the self-signed certificate"));

  auto der = DerOf(x509.get());
  if (!der) return Fail(der.error());
  return std::shared_ptr<Certificate>(
      new Certificate(x509.release(), key.release(), std::move(*der)));
}

Result<std::shared_ptr<Certificate>> Certificate::FromPem(std::string_view cert_pem,
                                                          std::string_view key_pem) {
  BioPtr cert_bio = ReadOnlyBio(cert_pem);
  BioPtr key_bio = ReadOnlyBio(key_pem);
  if (!cert_bio || !key_bio) return Fail(Error::New("dtls: cannot read PEM"));
  X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!x509) return Fail(Error::New("dtls: no certificate in the PEM text"));
  // An empty passphrase callback result: an encrypted key fails instead of
  // prompting on the terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(
      key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) return Fail(Error::New("dtls: no private key in the PEM text"));
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    return Fail(Error::New("dtls: the private key does not belong to the certificate"));
  }
  auto der = DerOf(x509.get());
  if (!der) return Fail(der.error());
  return std::shared_ptr<Certificate>(
      new Certificate(x509.release(), key.release(), std::move(*der)));
}

std::string Certificate::CertificatePem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x509_) != 1) return {};
  return BioText(bio.get());
}

std::string Certificate::PrivateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string FormatFingerprint(std::span<const uint8_t> digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

Result<Sha256Digest> ParseSha256Fingerprint(std::string_view text) {
  static const Error kBad =
      Error::New("dtls: sha-256 fingerprint must be 32 hex bytes joined by ':'");
  Sha256Digest digest{};
  if (text.size() != digest.size() * 3 - 1) return Fail(kBad);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return Fail(kBad);
    const int hi = nibble(text[at]);
    const int lo = nibble(text[at + 1]);
    if (hi < 0 || lo < 0) return Fail(kBad);
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return digest;
}

}  // namespace qv::rtc::dtls
