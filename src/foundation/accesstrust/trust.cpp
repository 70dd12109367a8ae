#include "foundation/accesstrust/trust.h"

#include <algorithm>
#include <vector>

#include "core/codec.h"

namespace qv::accesstrust {
namespace {

constexpr std::array<std::string_view, kCodeCount> kCodeTexts = {
    "malformed",
    "alg_unknown",
    "alg_not_allowed",
    "alg_mismatch",
    "key_mismatch",
    "bad_signature",
    "hybrid_incomplete",
    "client_data",
    "origin",
    "rp_id",
    "flags",
    "challenge",
    "firm_mismatch",
    "chain_broken",
    "chain_signer",
    "chain_no_keys",
    "rollback",
    "wrong_computer",
    "signer_inactive",
    "invite_invalid",
    "too_many_devices",
    "not_listed",
    "expired",
    "device_removed",
    "transcript",
    "replay",
    "touch_required",
    "delegation_delay",
};

std::vector<Error> MakeErrors() {
  std::vector<Error> errors;
  errors.reserve(kCodeCount);
  for (std::string_view text : kCodeTexts) {
    errors.push_back(
        Error::WithValue("accesstrust: " + std::string(text), CodedError{std::string(text)}));
  }
  return errors;
}

const std::vector<Error>& Errors() {
  static const std::vector<Error> errors = MakeErrors();
  return errors;
}

}  // namespace

const std::array<Code, kCodeCount>& AllCodes() {
  static const std::array<Code, kCodeCount> codes = [] {
    std::array<Code, kCodeCount> out{};
    for (std::size_t i = 0; i < kCodeCount; ++i) out[i] = static_cast<Code>(i);
    return out;
  }();
  return codes;
}

std::string_view CodeText(Code code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

const Error& Err(Code code) { return Errors()[static_cast<std::size_t>(code)]; }

std::optional<Code> CodeOf(const Error& err) {
  const CodedError* coded = As<CodedError>(err);
  if (coded == nullptr) return std::nullopt;
  // Only the shared values count, not a look-alike carrying the same text.
  for (Code code : AllCodes()) {
    if (Is(err, Err(code))) return code;
  }
  return std::nullopt;
}

const NameSet& Rights() {
  static const NameSet names = {"view", "control", "file_transfer", "run_commands"};
  return names;
}

const NameSet& Purposes() {
  static const NameSet names = {"access", "release"};
  return names;
}

const NameSet& SignatureAlgorithms() {
  static const NameSet names = {"ed25519", "ed25519+mldsa65", "ecdsa-p256-sha256", "webauthn-es256",
                                "webauthn-rs256"};
  return names;
}

std::string ShortFingerprint(std::string_view fingerprint, int groups) {
  if (groups <= 0) return "";
  // Strict unpadded base64url: padding, the standard alphabet and non-zero
  // spare bits are all refused, so one key has one fingerprint text.
  auto bytes = Base64UrlDecode(fingerprint);
  if (!bytes || bytes->size() != 32) return "";
  const std::string b32 = Base32Encode(*bytes);  // 56 characters, "====" last
  const std::size_t blocks =
      std::min<std::size_t>(static_cast<std::size_t>(groups), b32.size() / 4);
  std::string out;
  out.reserve(blocks * 5);
  for (std::size_t j = 0; j < blocks; ++j) {
    if (j > 0) out += '-';
    out.append(b32, 4 * j, 4);
  }
  return out;
}

}  // namespace qv::accesstrust
