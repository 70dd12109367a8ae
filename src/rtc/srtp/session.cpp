#include "rtc/srtp/session.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <array>
#include <span>

#include "core/format.h"

namespace qv::rtc::srtp {
namespace {

using dtls::SrtpProfile;

constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kRtcpHeaderBytes = 8;
constexpr size_t kSrtcpIndexBytes = 4;
// libsrtp writes up to this much past the packet it protects.
constexpr size_t kRtpSlack = SRTP_MAX_TRAILER_LEN;
constexpr size_t kRtcpSlack = SRTP_MAX_TRAILER_LEN + kSrtcpIndexBytes;
// libsrtp's own limits on the replay window (srtp_stream_init).
constexpr size_t kMinWindow = 64;
constexpr size_t kMaxWindow = 0x7fff;

uint16_t Be16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t Be32(std::span<const uint8_t> p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 |
         uint32_t(p[at + 3]);
}

struct ProfileSetup {
  SrtpProfile profile;
  void (*rtp)(srtp_crypto_policy_t*);
  void (*rtcp)(srtp_crypto_policy_t*);
  size_t rtp_tag;
  size_t rtcp_tag;
};

void SetCm80(srtp_crypto_policy_t* p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p); }

// SRTCP keeps the 80-bit tag under the 32-bit RTP profile (RFC 5764 §4.1.2).
constexpr ProfileSetup kSetups[] = {
    {SrtpProfile::kAes128CmSha1_80, SetCm80, SetCm80, 10, 10},
    {SrtpProfile::kAes128CmSha1_32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, SetCm80, 4, 10},
    {SrtpProfile::kAeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth,
     srtp_crypto_policy_set_aes_gcm_128_16_auth, 16, 16},
    {SrtpProfile::kAeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth,
     srtp_crypto_policy_set_aes_gcm_256_16_auth, 16, 16},
};

const ProfileSetup* FindSetup(SrtpProfile profile) {
  for (const auto& s : kSetups) {
    if (s.profile == profile) return &s;
  }
  return nullptr;
}

// The length of a well-formed RTP header (fixed part, CSRCs, extension), or
// an error naming what is wrong. libsrtp reads all of it, so it is checked
// before libsrtp sees the packet.
Result<size_t> RtpHeaderLength(std::span<const uint8_t> p) {
  if (p.size() < kRtpHeaderBytes) {
    return Fail(Errorf("srtp: RTP packet of %d bytes is shorter than its header: %w", p.size(),
                       ErrMalformed()));
  }
  if ((p[0] >> 6) != 2) {
    return Fail(Errorf("srtp: RTP version %d: %w", p[0] >> 6, ErrMalformed()));
  }
  size_t len = kRtpHeaderBytes + 4 * size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (p.size() < len + 4) {
      return Fail(Errorf("srtp: RTP header extension cut short: %w", ErrMalformed()));
    }
    len += 4 + 4 * size_t(Be16(p, len + 2));
  }
  if (p.size() < len) {
    return Fail(Errorf("srtp: RTP header of %d bytes in a packet of %d: %w", len, p.size(),
                       ErrMalformed()));
  }
  return len;
}

Result<void> CheckRtcp(std::span<const uint8_t> p, size_t trailer) {
  if (p.size() < kRtcpHeaderBytes + trailer) {
    return Fail(Errorf("srtp: RTCP packet of %d bytes is too short: %w", p.size(), ErrMalformed()));
  }
  if ((p[0] >> 6) != 2) {
    return Fail(Errorf("srtp: RTCP version %d: %w", p[0] >> 6, ErrMalformed()));
  }
  return {};
}

// The error for a libsrtp status; `what` names the packet.
Error StatusError(srtp_err_status_t status, const std::string& what) {
  switch (status) {
    case srtp_err_status_auth_fail:
      return Errorf("%s: %w", what, ErrAuthFailed());
    case srtp_err_status_replay_fail:
      return Errorf("%s: %w", what, ErrReplayed());
    case srtp_err_status_replay_old:
      return Errorf("%s: behind the replay window: %w", what, ErrReplayed());
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return Errorf("%s: %w", what, ErrMalformed());
    default:
      return Errorf("%s: libsrtp status %d", what, int(status));
  }
}

}  // namespace

const Error& ErrAuthFailed() {
  static const Error err = Error::New("authentication failed");
  return err;
}
const Error& ErrReplayed() {
  static const Error err = Error::New("replayed packet");
  return err;
}
const Error& ErrMalformed() {
  static const Error err = Error::New("malformed packet");
  return err;
}
const Error& ErrTooLarge() {
  static const Error err = Error::New("packet too large");
  return err;
}

struct Session::Context {
  ~Context() {
    if (ctx != nullptr) srtp_dealloc(ctx);
  }
  std::mutex mu;
  srtp_t ctx = nullptr;  // guarded by mu
};

namespace {

Result<srtp_t> CreateContext(const ProfileSetup& setup, srtp_ssrc_type_t direction,
                             std::span<const uint8_t> key, std::span<const uint8_t> salt,
                             const SessionOptions& options) {
  // libsrtp takes the master key and salt as one buffer, key first.
  std::array<uint8_t, SRTP_MAX_KEY_LEN> material{};
  std::copy(key.begin(), key.end(), material.begin());
  std::copy(salt.begin(), salt.end(), material.begin() + key.size());

  srtp_policy_t policy{};
  setup.rtp(&policy.rtp);
  setup.rtcp(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = material.data();
  policy.window_size = options.replay_window;
  policy.allow_repeat_tx = options.allow_repeat_tx ? 1 : 0;
  policy.next = nullptr;

  srtp_t ctx = nullptr;
  const srtp_err_status_t status = srtp_create(&ctx, &policy);
  OPENSSL_cleanse(material.data(), material.size());  // libsrtp keeps its own expanded keys
  if (status != srtp_err_status_ok) {
    return Fail(Errorf("srtp: creating the %s context failed (status %d)",
                       direction == ssrc_any_outbound ? "outbound" : "inbound", int(status)));
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Create(const dtls::SrtpKeyMaterial& keys,
                                                 const SessionOptions& options) {
  const dtls::SrtpProfileInfo* info = dtls::FindSrtpProfile(keys.profile);
  const ProfileSetup* setup = FindSetup(keys.profile);
  if (info == nullptr || setup == nullptr) {
    return Fail(Errorf("srtp: unsupported protection profile %d", int(keys.profile)));
  }
  if (keys.local_key.size() != info->key_bytes || keys.remote_key.size() != info->key_bytes ||
      keys.local_salt.size() != info->salt_bytes || keys.remote_salt.size() != info->salt_bytes) {
    return Fail(Errorf("srtp: %s wants %d-byte keys and %d-byte salts", info->openssl_name,
                       info->key_bytes, info->salt_bytes));
  }
  if (info->key_bytes + info->salt_bytes > SRTP_MAX_KEY_LEN) {
    return Fail(Errorf("srtp: %s keys do not fit libsrtp", info->openssl_name));
  }
  if (options.replay_window < kMinWindow || options.replay_window > kMaxWindow) {
    return Fail(Errorf("srtp: replay window %d outside %d..%d", options.replay_window, kMinWindow,
                       kMaxWindow));
  }
  auto library = LibraryRef::Acquire();
  if (!library) return Fail(library.error());

  std::unique_ptr<Session> session(new Session(std::move(*library), keys.profile, setup->rtp_tag,
                                               kSrtcpIndexBytes + setup->rtcp_tag));
  auto out = CreateContext(*setup, ssrc_any_outbound, keys.local_key, keys.local_salt, options);
  if (!out) return Fail(out.error());
  session->outbound_->ctx = *out;
  auto in = CreateContext(*setup, ssrc_any_inbound, keys.remote_key, keys.remote_salt, options);
  if (!in) return Fail(in.error());
  session->inbound_->ctx = *in;
  return session;
}

Session::Session(LibraryRef library, SrtpProfile profile, size_t rtp_overhead, size_t rtcp_overhead)
    : library_(std::move(library)),
      profile_(profile),
      rtp_overhead_(rtp_overhead),
      rtcp_overhead_(rtcp_overhead),
      outbound_(std::make_unique<Context>()),
      inbound_(std::make_unique<Context>()) {}

Session::~Session() = default;

Result<void> Session::ProtectRtp(std::vector<uint8_t>& packet) {
  if (auto header = RtpHeaderLength(packet); !header) return Fail(header.error());
  if (packet.size() > kMaxPacketBytes) {
    return Fail(Errorf("srtp: RTP packet of %d bytes: %w", packet.size(), ErrTooLarge()));
  }
  const size_t len = packet.size();
  packet.resize(len + kRtpSlack);
  int out_len = int(len);
  srtp_err_status_t status;
  {
    std::lock_guard lock(outbound_->mu);
    status = srtp_protect(outbound_->ctx, packet.data(), &out_len);
  }
  if (status != srtp_err_status_ok || out_len < int(len) || size_t(out_len) > len + kRtpSlack) {
    packet.resize(len);
    return Fail(StatusError(
        status, Sprintf("srtp: protect RTP ssrc %d seq %d", Be32(packet, 8), Be16(packet, 2))));
  }
  packet.resize(size_t(out_len));
  return {};
}

Result<void> Session::ProtectRtcp(std::vector<uint8_t>& packet) {
  if (auto ok = CheckRtcp(packet, 0); !ok) return ok;
  if (packet.size() > kMaxPacketBytes) {
    return Fail(Errorf("srtp: RTCP packet of %d bytes: %w", packet.size(), ErrTooLarge()));
  }
  const size_t len = packet.size();
  packet.resize(len + kRtcpSlack);
  int out_len = int(len);
  srtp_err_status_t status;
  {
    std::lock_guard lock(outbound_->mu);
    status = srtp_protect_rtcp(outbound_->ctx, packet.data(), &out_len);
  }
  if (status != srtp_err_status_ok || out_len < int(len) || size_t(out_len) > len + kRtcpSlack) {
    packet.resize(len);
    return Fail(StatusError(status, Sprintf("srtp: protect RTCP ssrc %d", Be32(packet, 4))));
  }
  packet.resize(size_t(out_len));
  return {};
}

Result<void> Session::UnprotectRtp(std::vector<uint8_t>& packet) {
  auto header = RtpHeaderLength(packet);
  if (!header) return Fail(header.error());
  if (packet.size() < *header + rtp_overhead_) {
    return Fail(Errorf("srtp: SRTP packet of %d bytes has no room for its tag: %w", packet.size(),
                       ErrMalformed()));
  }
  if (packet.size() > kMaxPacketBytes + kRtpSlack) {
    return Fail(Errorf("srtp: SRTP packet of %d bytes: %w", packet.size(), ErrTooLarge()));
  }
  int out_len = int(packet.size());
  srtp_err_status_t status;
  {
    std::lock_guard lock(inbound_->mu);
    status = srtp_unprotect(inbound_->ctx, packet.data(), &out_len);
  }
  if (status != srtp_err_status_ok || out_len < 0 || size_t(out_len) > packet.size()) {
    return Fail(StatusError(
        status, Sprintf("srtp: unprotect RTP ssrc %d seq %d", Be32(packet, 8), Be16(packet, 2))));
  }
  packet.resize(size_t(out_len));
  return {};
}

Result<void> Session::UnprotectRtcp(std::vector<uint8_t>& packet) {
  if (auto ok = CheckRtcp(packet, rtcp_overhead_); !ok) return ok;
  if (packet.size() > kMaxPacketBytes + kRtcpSlack) {
    return Fail(Errorf("srtp: SRTCP packet of %d bytes: %w", packet.size(), ErrTooLarge()));
  }
  int out_len = int(packet.size());
  srtp_err_status_t status;
  {
    std::lock_guard lock(inbound_->mu);
    status = srtp_unprotect_rtcp(inbound_->ctx, packet.data(), &out_len);
  }
  if (status != srtp_err_status_ok || out_len < 0 || size_t(out_len) > packet.size()) {
    return Fail(StatusError(status, Sprintf("srtp: unprotect RTCP ssrc %d", Be32(packet, 4))));
  }
  packet.resize(size_t(out_len));
  return {};
}

}  // namespace qv::rtc::srtp
