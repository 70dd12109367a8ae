#include "rtc/dtls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "core/scoped_temp_dir.h"
#include "testing/child_process.h"

namespace qv::rtc::dtls {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> Decode(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Seconds from now to `t` (negative: in the past).
long SecondsFromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
  return days * 86400L + secs;
}

TEST(CertificateTest, GeneratesASelfSignedP256CertificateForAMonth) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();
  auto x509 = Decode((*cert)->Der());
  ASSERT_NE(x509, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x509.get(), key), 1);  // signed by its own key
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509.get()), X509_get_issuer_name(x509.get())), 0);
  EXPECT_EQ(X509_get_version(x509.get()), X509_VERSION_3);

  EXPECT_NEAR(SecondsFromNow(X509_get0_notBefore(x509.get())), -86400, 120);
  EXPECT_NEAR(SecondsFromNow(X509_get0_notAfter(x509.get())), 30 * 86400, 120);

  EXPECT_TRUE(
      std::regex_match((*cert)->Fingerprint(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  EXPECT_EQ((*cert)->Fingerprint(), FormatFingerprint(Sha256((*cert)->Der())));
}

TEST(CertificateTest, EachCertificateHasItsOwnKeyAndSerial) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto xa = Decode((*a)->Der());
  auto xb = Decode((*b)->Der());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
  EXPECT_NE((*a)->Fingerprint(), (*b)->Fingerprint());
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 1);
}

TEST(CertificateTest, PemRoundTripKeepsTheIdentity) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert.has_value());
  auto again = Certificate::FromPem((*cert)->CertificatePem(), (*cert)->PrivateKeyPem());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->Fingerprint(), (*cert)->Fingerprint());
  EXPECT_EQ(EVP_PKEY_eq((*again)->key(), (*cert)->key()), 1);
}

TEST(CertificateTest, FromPemRefusesMismatchesAndJunk) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  const struct {
    const char* name;
    std::string cert, key, want;
  } kCases[] = {
      {"someone else's key", (*a)->CertificatePem(), (*b)->PrivateKeyPem(),
       "dtls: the private key does not belong to the certificate"},
      {"no certificate", "junk", (*a)->PrivateKeyPem(), "dtls: no certificate in the PEM text"},
      {"no key", (*a)->CertificatePem(), "", "dtls: no private key in the PEM text"},
      {"key in place of certificate", (*a)->PrivateKeyPem(), (*a)->PrivateKeyPem(),
       "dtls: no certificate in the PEM text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Certificate::FromPem(c.cert, c.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The openssl command line computes the fingerprint on its own.
TEST(CertificateTest, FingerprintMatchesTheOpensslTool) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert.has_value());
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  const std::string path = (dir->path() / "cert.pem").string();
  std::ofstream(path) << (*cert)->CertificatePem();
  auto run = test::RunTool("openssl", {"x509", "-in", path, "-noout", "-fingerprint", "-sha256"});
  ASSERT_TRUE(run.has_value()) << run.error().Text() << " (install the openssl package)";
  const std::string& out = run->out;
  ASSERT_TRUE(run->status.Ok()) << "openssl x509 failed: " << run->status.Describe() << ": "
                                << run->err;
  const auto eq = out.find('=');
  ASSERT_NE(eq, std::string::npos) << out;
  std::string tool = out.substr(eq + 1);
  while (!tool.empty() && (tool.back() == '\n' || tool.back() == '\r')) tool.pop_back();
  EXPECT_EQ((*cert)->Fingerprint(), tool);
}

TEST(FingerprintTest, ParsesOnlyWholeSha256Fingerprints) {
  const std::string good =
      "AB:cd:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01:23:45:67:89:AB:CD:EF:10:20:30:40:"
      "50:60";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"mixed case", good, true},
      {"empty", "", false},
      {"one byte short", good.substr(0, good.size() - 3), false},
      {"one byte long", good + ":00", false},
      {"dash separator", std::string(good).replace(2, 1, "-"), false},
      {"not hex", std::string(good).replace(0, 1, "G"), false},
      {"no separators", std::string(64, 'a'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSha256Fingerprint(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*got)[0], 0xab);
      EXPECT_EQ((*got)[31], 0x60);
      std::string upper = c.text;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(FormatFingerprint(*got), upper);
    }
  }
}

}  // namespace
}  // namespace qv::rtc::dtls
