#include "identity/enroll/http_client.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testing/ports.h"

namespace qv::enroll {
namespace {

using namespace std::chrono_literals;

struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
using TestKey = std::unique_ptr<EVP_PKEY, OsslFree>;
using TestCert = std::unique_ptr<X509, OsslFree>;

// A certificate for `key` named `name`, signed by `issuer_key` (its issuer is
// `issuer`, or itself when null), with the given extensions.
TestCert MakeCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key,
                  std::initializer_list<std::pair<int, const char*>> extensions) {
  TestCert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1 + (std::rand() & 0xffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    if (ext == nullptr) return nullptr;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// A throw-away authority and a certificate for 127.0.0.1 that it signed.
struct TestAuthority {
  explicit TestAuthority(const char* name) : name(name) {}
  const char* name;
  TestKey key{EVP_EC_gen("P-256")};
  TestCert cert = MakeCert(key.get(), name, nullptr, key.get(),
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}});
  TestKey leaf_key{EVP_EC_gen("P-256")};
  TestCert leaf = MakeCert(leaf_key.get(), "127.0.0.1", cert.get(), key.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, "IP:127.0.0.1"}});
};

// An HTTPS server on 127.0.0.1 that answers every request "200 {}" over the
// authority's certificate, one connection at a time, until destroyed.
class TlsAnswerServer {
 public:
  explicit TlsAnswerServer(const TestAuthority& ca) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), ca.leaf.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), ca.leaf_key.get());
    auto port = test::BoundPort::Take(test::BoundPort::Kind::kTcp);
    if (!port) {
      ADD_FAILURE() << port.error().Text();
      return;
    }
    port_ = port->port();
    fd_ = port->Release();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/x"; }
  int answered() const { return answered_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval tv{2, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::unique_ptr<SSL, OsslFree> ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), conn);
      if (SSL_accept(ssl.get()) == 1) {
        std::string in;
        char buf[1024];
        while (in.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl.get(), buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        ++answered_;  // before the answer: the client may look as soon as it has it
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl.get());
      }
      close(conn);
    }
  }

  std::unique_ptr<SSL_CTX, OsslFree> ctx_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qv-enroll-tls-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The service's certificate is signed by an authority the system does not
// know: only the build's extra anchor file makes the client accept it, and
// an anchor file that cannot be used fails the request instead of quietly
// trusting less (or more).
TEST(HttpClientTrustTest, ExtraAnchorsWidenTheSystemTrust) {
  TestAuthority ca("enroll test CA");
  TestAuthority stranger("another test CA");
  ASSERT_TRUE(ca.leaf && stranger.cert);
  TempFolder dir;
  ASSERT_FALSE(dir.path().empty());
  const auto ca_file = dir.Write("ca.pem", CertPem(ca.cert.get()));
  const auto both_file =
      dir.Write("both.pem", CertPem(stranger.cert.get()) + CertPem(ca.cert.get()));
  const auto stranger_file = dir.Write("stranger.pem", CertPem(stranger.cert.get()));
  const auto empty_file = dir.Write("empty.pem", "no certificate here\n");
  const struct {
    const char* name;
    std::filesystem::path anchors;  // empty: NewHttpClient without anchors
    bool accepted;
    const char* error_part;  // what a refusal says
  } kCases[] = {
      {"system trust alone", {}, false, "SSL"},
      {"the signing CA", ca_file, true, ""},
      {"the signing CA after another", both_file, true, ""},
      {"another CA only", stranger_file, false, "SSL"},
      {"a missing file", dir.path() / "missing.pem", false, "cannot read the file"},
      {"a file without a certificate", empty_file, false, "no certificate in the file"},
  };
  TlsAnswerServer server(ca);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = c.anchors.empty() ? NewHttpClient(3000ms) : NewHttpClient(3000ms, c.anchors);
    const int before = server.answered();
    auto answer = client->Post(Context::Background(), server.Url(), "application/json", "{}", 64);
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "{}");
      EXPECT_EQ(server.answered(), before + 1);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().Text().find(c.error_part), std::string::npos)
          << answer.error().Text();
      EXPECT_EQ(server.answered(), before);
    }
  }
}

}  // namespace
}  // namespace qv::enroll
