// Random identifiers of a peer connection (session id, SSRCs, first
// timestamps and picture ids, CNAME and track ids), from OpenSSL's generator.
#pragma once

#include <openssl/rand.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qv::rtc::peer {

template <typename T>
T RandomValue() {
  T value{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

// `length` letters and digits.
inline std::string RandomToken(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  std::string out(length, 'A');
  for (std::size_t i = 0; i < length; ++i) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace qv::rtc::peer
