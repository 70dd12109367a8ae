#include "signaling/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/format.h"

namespace qv::signaling::test {

namespace {

struct PkiFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkiFree>;
using CertPtr = std::unique_ptr<X509, PkiFree>;
using BioPtr = std::unique_ptr<BIO, PkiFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, PkiFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Errorf("pki: cannot write key"));
  }
  return BioText(bio.get());
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Fail(Errorf("pki: cannot write certificate"));
  }
  return BioText(bio.get());
}

Result<KeyPtr> ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(Errorf("pki: cannot read key"));
  return key;
}

Result<CertPtr> ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(Errorf("pki: cannot read certificate"));
  return cert;
}

// A fresh certificate for `key` named `common_name`, not yet signed.
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail(Errorf("pki: X509_new"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(Errorf("pki: RAND_bytes"));
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (!serial_ok) return Fail(Errorf("pki: serial number"));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Fail(Errorf("pki: subject"));
  }
  return cert;
}

Result<void> AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(Errorf("pki: extension %s", value));
  }
  return {};
}

}  // namespace

Result<TestCA> TestCA::Create(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Errorf("pki: EVP_EC_gen"));
  auto cert = NewCert(key.get(), common_name);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return Fail(Errorf("pki: issuer"));
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = AddExtension(c, c, nid, value); !added) return Fail(added.error());
  }
  if (X509_sign(c, key.get(), EVP_sha256()) == 0) return Fail(Errorf("pki: sign"));
  auto key_pem = KeyPem(key.get());
  auto cert_pem = CertPem(c);
  if (!key_pem || !cert_pem) return Fail(Errorf("pki: cannot write the CA"));
  return TestCA(TestCert{*cert_pem, *key_pem});
}

Result<TestCert> TestCA::Issue(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses) const {
  auto ca_key = ReadKey(self_.key_pem);
  auto ca_cert = ReadCert(self_.cert_pem);
  if (!ca_key || !ca_cert) return Fail(Errorf("pki: cannot read the CA"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Errorf("pki: EVP_EC_gen"));
  const std::string cn = dns_names.empty() ? "server" : dns_names.front();
  auto cert = NewCert(key.get(), cn);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(ca_cert->get())) != 1) {
    return Fail(Errorf("pki: issuer"));
  }
  std::string san;
  for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
        std::pair{NID_key_usage, std::string("critical,digitalSignature")},
        std::pair{NID_ext_key_usage, std::string("serverAuth")},
        std::pair{NID_authority_key_identifier, std::string("keyid:always")},
        std::pair{NID_subject_alt_name, san}}) {
    if (value.empty()) continue;
    if (auto added = AddExtension(c, ca_cert->get(), nid, value); !added) {
      return Fail(added.error());
    }
  }
  if (X509_sign(c, ca_key->get(), EVP_sha256()) == 0) return Fail(Errorf("pki: sign"));
  auto key_pem = KeyPem(key.get());
  auto cert_pem = CertPem(c);
  if (!key_pem || !cert_pem) return Fail(Errorf("pki: cannot write the certificate"));
  return TestCert{*cert_pem, *key_pem};
}

}  // namespace qv::signaling::test
