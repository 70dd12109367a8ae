#include "identity/hostkey/statements.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/codec.h"
#include "core/format.h"
#include "identity/hostkey/errors.h"

namespace qv::hostkey {
namespace {

constexpr std::size_t kMaxFieldBytes = 256;

std::unexpected<Error> Refuse(std::string_view detail) {
  return Fail(Errorf("%w: %s", ErrStatementRefused(), detail));
}

std::unexpected<Error> BadField(std::string_view key) {
  return Fail(Errorf("%w: bad %s", ErrStatementRefused(), key));
}

// 1 to 256 bytes and no character below U+0020 nor U+007F. In UTF-8 those
// are single bytes that never occur inside a longer sequence, so testing
// bytes is testing characters; invalid sequences and control characters
// above U+007F pass.
bool CleanField(std::string_view s) {
  if (s.empty() || s.size() > kMaxFieldBytes) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// 1 to 256 bytes without carriage return, line feed or zero; other control
// characters pass.
bool ProofField(std::string_view s) {
  if (s.empty() || s.size() > kMaxFieldBytes) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// 22 to 64 characters of the base64url alphabet.
bool NonceOK(std::string_view s) {
  if (s.size() < 22 || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ScopeOK(std::string_view s) { return s == kScopeUser || s == kScopeMachine; }

using Field = std::pair<std::string_view, const std::string*>;

// The first bad field in the order given (the inputs' declaration order), so
// the refusal is the same on every run.
Result<void> CheckClean(std::initializer_list<Field> fields) {
  for (const auto& [key, value] : fields) {
    if (!CleanField(*value)) return BadField(key);
  }
  return {};
}

// The prefix followed by the lines joined with line feeds.
std::string Join(std::string_view purpose, std::initializer_list<std::string_view> lines) {
  std::string out = PurposePrefix(purpose);
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::string ProofLike(std::string_view purpose, const ProofParams& p, std::string_view kfp) {
  return Join(purpose, {p.origin, p.session_id, p.instance_id, p.challenge, kfp});
}

constexpr std::string_view kAccessDomain = "quorvane-access-v1\n";

}  // namespace

bool PurposeValid(std::string_view purpose) {
  for (std::string_view p : {kPurposeClaim, kPurposeProof, kPurposeEnroll, kPurposeRotate,
                             kPurposeUnenroll, kPurposePQSession, kPurposeSigninProof}) {
    if (purpose == p) return true;
  }
  return false;
}

std::string PurposePrefix(std::string_view purpose) {
  return "quorvane-host-" + std::string(purpose) + "-v1\n";
}

// ---- Validation -------------------------------------------------------------

Result<void> ProofParams::Validate() const {
  const Field fields[] = {{"origin", &origin},
                          {"session_id", &session_id},
                          {"instance_id", &instance_id},
                          {"host_challenge", &challenge}};
  for (const auto& [key, value] : fields) {
    if (!ProofField(*value)) return BadField(key);
  }
  return {};
}

Result<void> EnrollStart::Validate() const {
  if (loopback_port < 1024 || loopback_port > 65535) return Refuse("bad loopback port");
  if (ts <= 0) return Refuse("bad timestamp");
  if (!ScopeOK(key_scope)) return Refuse("bad key scope");
  if (auto ok = CheckClean({{"origin", &origin},
                            {"pkce_challenge", &pkce_challenge},
                            {"device_id", &device_id},
                            {"hostname", &hostname},
                            {"os", &os}});
      !ok) {
    return ok;
  }
  if (os.size() > 50 || device_id.size() > 64) return Refuse("field too long");
  return {};
}

Result<void> EnrollDecline::Validate() const {
  return CheckClean({{"origin", &origin}, {"enroll_id", &enroll_id}});
}

Result<void> EnrollFinish::Validate() const {
  return CheckClean({{"origin", &origin}, {"enroll_id", &enroll_id}, {"code", &code}});
}

Result<void> EnrollComplete::Validate() const {
  if (auto ok =
          CheckClean({{"origin", &origin}, {"enroll_id", &enroll_id}, {"owner_id", &owner_id}});
      !ok) {
    return ok;
  }
  if (!nonce.empty() && !CleanField(nonce)) return Refuse("bad nonce");
  return {};
}

Result<void> Unenroll::Validate() const {
  if (ts <= 0) return Refuse("bad timestamp");
  if (!NonceOK(nonce)) return Refuse("bad nonce");
  return CheckClean({{"origin", &origin}, {"computer_id", &computer_id}});
}

Result<void> RotationStart::Validate() const {
  if (ts <= 0) return Refuse("bad timestamp");
  if (auto ok = CheckClean({{"origin", &origin},
                            {"computer_id", &computer_id},
                            {"session_id", &session_id},
                            {"old_kfp", &old_kfp},
                            {"new_kfp", &new_kfp},
                            {"device_id", &device_id}});
      !ok) {
    return ok;
  }
  if (old_kfp == new_kfp || device_id.size() > 64) return Refuse("bad rotation");
  return {};
}

Result<void> Rotation::Validate() const {
  if (ts <= 0) return Refuse("bad timestamp");
  if (!ScopeOK(key_scope)) return Refuse("bad key scope");
  if (auto ok = CheckClean({{"origin", &origin},
                            {"computer_id", &computer_id},
                            {"session_id", &session_id},
                            {"owner_id", &owner_id},
                            {"old_kfp", &old_kfp},
                            {"new_kfp", &new_kfp},
                            {"device_id", &device_id}});
      !ok) {
    return ok;
  }
  if (old_kfp == new_kfp || device_id.size() > 64) return Refuse("bad rotation");
  return {};
}

// ---- Answers ----------------------------------------------------------------

std::string Proof::PublicKeyBase64() const { return Base64StdEncode(public_key); }
std::string Proof::SignatureBase64() const { return Base64StdEncode(signature); }

// ---- Builders ---------------------------------------------------------------

std::string ProofStatement(const ProofParams& p, std::string_view kfp) {
  return ProofLike(kPurposeProof, p, kfp);
}

std::string SigninProofStatement(const ProofParams& p, std::string_view kfp) {
  return ProofLike(kPurposeSigninProof, p, kfp);
}

std::string EnrollStartStatement(const EnrollStart& in, std::string_view kfp) {
  const std::string port = std::to_string(in.loopback_port);
  const std::string ts = std::to_string(in.ts);
  return Join(kPurposeEnroll, {"start", in.origin, kfp, in.pkce_challenge, port, in.key_scope,
                               in.device_id, in.hostname, in.os, ts});
}

std::string EnrollDeclineStatement(const EnrollDecline& in, std::string_view kfp) {
  return Join(kPurposeEnroll, {"decline", in.origin, in.enroll_id, kfp});
}

std::string EnrollFinishStatement(const EnrollFinish& in, std::string_view kfp) {
  return Join(kPurposeEnroll, {"finish", in.origin, in.enroll_id, kfp, in.code});
}

std::string EnrollCompleteStatement(const EnrollComplete& in, std::string_view kfp) {
  if (in.nonce.empty()) {
    return Join(kPurposeEnroll, {"complete", in.origin, in.enroll_id, kfp, in.owner_id});
  }
  return Join(kPurposeEnroll, {"complete", in.origin, in.enroll_id, kfp, in.owner_id, in.nonce});
}

std::string UnenrollStatement(const Unenroll& in, std::string_view kfp) {
  const std::string ts = std::to_string(in.ts);
  return Join(kPurposeUnenroll, {in.origin, in.computer_id, kfp, ts, in.nonce});
}

std::string RotateStartStatement(const RotationStart& in) {
  const std::string ts = std::to_string(in.ts);
  return Join(kPurposeRotate, {"start", in.origin, in.computer_id, in.session_id, in.old_kfp,
                               in.new_kfp, in.device_id, ts});
}

std::string RotateStatement(const Rotation& in) {
  const std::string ts = std::to_string(in.ts);
  return Join(kPurposeRotate, {"complete", in.origin, in.computer_id, in.session_id, in.owner_id,
                               in.old_kfp, in.new_kfp, in.key_scope, in.device_id, ts});
}

Result<std::string> PQSessionStatement(std::string_view transcript_hash) {
  if (transcript_hash.size() != kPQSessionHashBytes) {
    return Fail(
        Errorf("%w: pqsession hash must be %d bytes", ErrStatementRefused(), kPQSessionHashBytes));
  }
  return PurposePrefix(kPurposePQSession) + std::string(transcript_hash);
}

// ---- Nonces and access documents -------------------------------------------

Result<std::string> NewNonce() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail(Error::New("hostkey: nonce: random source failed"));
  }
  return Base64UrlEncode(std::span<const std::uint8_t>(raw.data(), raw.size()));
}

std::string AccessFingerprint(std::string_view public_key) {
  std::string input = std::string(kAccessDomain) + "key\ned25519\n";
  input += public_key;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return Base64UrlEncode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

Result<std::string> AccessPrefix(std::string_view purpose, std::string_view public_key) {
  std::string_view kind;
  if (purpose == kAccessClaim) {
    kind = "computer-claim";
  } else if (purpose == kAccessApplied) {
    kind = "applied";
  } else {
    return Fail(Errorf("%w: not an access purpose %q", ErrStatementRefused(), purpose));
  }
  return std::string(kAccessDomain) + std::string(kind) + "\ned25519\n" +
         AccessFingerprint(public_key) + "\n";
}

}  // namespace qv::hostkey
