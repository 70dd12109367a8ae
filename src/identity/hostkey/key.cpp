#include "identity/hostkey/key.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "identity/hostkey/errors.h"

namespace qv::hostkey {
namespace {

constexpr std::size_t kFingerprintChars = 26;

}  // namespace

std::string Fingerprint(std::string_view public_key) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size(),
         digest.data());
  return Base32EncodeNoPad(std::span<const std::uint8_t>(digest.data(), digest.size()))
      .substr(0, kFingerprintChars);
}

Result<std::shared_ptr<const Key>> Key::FromSeed(std::string_view seed, std::string device_id,
                                                 WallTime created_at) {
  auto pkey = internal::Ed25519FromSeed(seed);
  if (!pkey) return Fail(pkey.error());
  auto public_key = internal::Ed25519PublicKey(pkey->get());
  if (!public_key) return Fail(public_key.error());
  return std::shared_ptr<const Key>(
      new Key(std::move(*pkey), std::move(*public_key), std::move(device_id), created_at));
}

Key::Key(internal::Ed25519Key pkey, std::string public_key, std::string device_id,
         WallTime created_at)
    : pkey_(std::move(pkey)),
      public_key_(std::move(public_key)),
      kfp_(hostkey::Fingerprint(public_key_)),
      device_id_(std::move(device_id)),
      created_at_(created_at) {}

Key::~Key() = default;

Result<std::string> Key::Sign(std::string_view purpose, std::string_view statement) const {
  if (!PurposeValid(purpose)) {
    return Fail(Errorf("%w: unknown purpose %q", ErrStatementRefused(), purpose));
  }
  if (statement.size() > kMaxStatementBytes || !statement.starts_with(PurposePrefix(purpose))) {
    return Fail(Errorf("%w: not a %s statement", ErrStatementRefused(), purpose));
  }
  return internal::Ed25519Sign(pkey_.get(), statement);
}

Result<Signed> Key::SignStatement(std::string_view purpose, const std::string& statement) const {
  auto sig = Sign(purpose, statement);
  if (!sig) return Fail(sig.error());
  return Signed{.alg = std::string(kAlgorithm),
                .public_key = public_key_,
                .signature = std::move(*sig),
                .kfp = kfp_,
                .nonce = {}};
}

Result<Proof> Key::SignProof(const ProofParams& p) const {
  if (auto ok = p.Validate(); !ok) return Fail(ok.error());
  auto sig = Sign(kPurposeProof, ProofStatement(p, kfp_));
  if (!sig) return Fail(sig.error());
  return Proof{.alg = std::string(kAlgorithm),
               .public_key = public_key_,
               .signature = std::move(*sig),
               .kfp = kfp_,
               .console_session = std::nullopt};
}

Result<Proof> Key::SignSigninProof(const ProofParams& p) const {
  if (auto ok = p.Validate(); !ok) return Fail(ok.error());
  auto sig = Sign(kPurposeSigninProof, SigninProofStatement(p, kfp_));
  if (!sig) return Fail(sig.error());
  return Proof{.alg = std::string(kAlgorithm),
               .public_key = public_key_,
               .signature = std::move(*sig),
               .kfp = kfp_,
               .console_session = std::nullopt};
}

Result<Signed> Key::SignEnrollStart(const EnrollStart& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  return SignStatement(kPurposeEnroll, EnrollStartStatement(in, kfp_));
}

Result<Signed> Key::SignEnrollDecline(const EnrollDecline& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  return SignStatement(kPurposeEnroll, EnrollDeclineStatement(in, kfp_));
}

Result<Signed> Key::SignEnrollFinish(const EnrollFinish& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  return SignStatement(kPurposeEnroll, EnrollFinishStatement(in, kfp_));
}

Result<Signed> Key::SignEnrollComplete(const EnrollComplete& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  return SignStatement(kPurposeEnroll, EnrollCompleteStatement(in, kfp_));
}

Result<Signed> Key::SignUnenroll(const Unenroll& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  return SignStatement(kPurposeUnenroll, UnenrollStatement(in, kfp_));
}

Result<Signed> Key::SignRotateStart(const RotationStart& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  if (kfp_ != in.old_kfp && kfp_ != in.new_kfp) {
    return Fail(Errorf("%w: rotation does not name this key", ErrStatementRefused()));
  }
  return SignStatement(kPurposeRotate, RotateStartStatement(in));
}

Result<Signed> Key::SignRotate(const Rotation& in) const {
  if (auto ok = in.Validate(); !ok) return Fail(ok.error());
  if (kfp_ != in.old_kfp && kfp_ != in.new_kfp) {
    return Fail(Errorf("%w: rotation does not name this key", ErrStatementRefused()));
  }
  return SignStatement(kPurposeRotate, RotateStatement(in));
}

Result<std::string> Key::SignAccess(std::string_view purpose, std::string_view document) const {
  auto prefix = AccessPrefix(purpose, public_key_);
  if (!prefix) return Fail(prefix.error());
  if (document.size() != prefix->size() + 32 || !document.starts_with(*prefix)) {
    return Fail(Errorf("%w: not a %s document of this key", ErrStatementRefused(), purpose));
  }
  return internal::Ed25519Sign(pkey_.get(), document);
}

}  // namespace qv::hostkey
