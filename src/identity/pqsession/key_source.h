// The HKDF-SHA256 pseudo-random key of one handshake, shared by the
// responder, its session and every sealer and opener of that session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/error.h"
#include "identity/mlkem/mlkem.h"

namespace qv::pqsession {

using Secret32 = mlkem::SecretBytes<32>;

// HKDF-Expand(SHA-256, prk, info, 32 bytes) for anyone holding it, until
// Destroy. The mutex serialises derivations against Destroy, so a session may
// be destroyed while its channels still derive keys. Thread-safe.
class KeySource {
 public:
  // HKDF-Extract(SHA-256, salt, ikm).
  static Result<std::shared_ptr<KeySource>> Extract(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> ikm);
  ~KeySource();
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;

  // ErrRecordRejected once the key is gone.
  Result<Secret32> Expand(std::string_view info) const;
  // Overwrites the key with zeros; every later Expand fails.
  void Destroy();
  bool Destroyed() const;

 private:
  KeySource() = default;
  mutable std::mutex mu_;
  Secret32 prk_;       // guarded by mu_
  bool live_ = false;  // guarded by mu_
};

// HMAC-SHA256(key, prefix || message) into out.
Result<void> HmacSha256(std::span<const std::uint8_t> key, std::string_view prefix,
                        std::span<const std::uint8_t> message, std::span<std::uint8_t, 32> out);

}  // namespace qv::pqsession
