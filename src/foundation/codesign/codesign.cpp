#include "foundation/codesign/codesign.h"

namespace qv::codesign {

const std::map<std::string, Digest, std::less<>>& DigestAlgorithms() {
  static const std::map<std::string, Digest, std::less<>> table = {
      {"2.16.840.1.101.3.4.2.1", Digest::kSHA256},
      {"2.16.840.1.101.3.4.2.2", Digest::kSHA384},
      {"2.16.840.1.101.3.4.2.3", Digest::kSHA512},
  };
  return table;
}

std::optional<Digest> DigestForOID(std::string_view oid) {
  const auto& table = DigestAlgorithms();
  const auto it = table.find(oid);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const Error& ErrUntrusted() {
  static const Error err = Error::New("the update image is not signed by the expected publisher");
  return err;
}

const Error& ErrNoSignature() {
  static const Error err = Untrusted("no embedded signature");
  return err;
}

}  // namespace qv::codesign
