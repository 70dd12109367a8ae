// Throw-away certificate authorities and server certificates for tests, made
// with OpenSSL at test time (EC P-256, valid from an hour ago for a day).
// Nothing here is ever written to the repository.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qv::signaling::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A self-signed CA certificate named `common_name`.
  static Result<TestCA> Create(const std::string& common_name);

  // A server certificate signed by this CA whose subject alternative names
  // are the given DNS names and IP addresses.
  Result<TestCert> Issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const;

  const std::string& cert_pem() const { return self_.cert_pem; }

 private:
  explicit TestCA(TestCert self) : self_(std::move(self)) {}
  TestCert self_;
};

}  // namespace qv::signaling::test
