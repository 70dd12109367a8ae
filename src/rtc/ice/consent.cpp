#include "rtc/ice/consent.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

namespace qv::rtc::ice {
namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kBindingError = 0x0111;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint16_t kAttrIceControlled = 0x8029;
constexpr uint16_t kAttrIceControlling = 0x802A;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kHeader = 20;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void PutAttr(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  Put16(out, type);
  Put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The header's length field counts everything after the header, including
// the attribute about to be appended (RFC 5389 sections 15.4 and 15.5).
void SetLength(std::vector<uint8_t>& msg, size_t length) {
  msg[2] = static_cast<uint8_t>(length >> 8);
  msg[3] = static_cast<uint8_t>(length);
}

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xffffffffu;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint16_t Get16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}

}  // namespace

std::vector<uint8_t> BuildBindingRequest(const TransactionId& id, std::string_view username,
                                         std::string_view password, uint32_t priority,
                                         bool controlling, uint64_t tie_breaker) {
  std::vector<uint8_t> msg;
  msg.reserve(128 + username.size());
  Put16(msg, kBindingRequest);
  Put16(msg, 0);
  Put32(msg, kMagicCookie);
  msg.insert(msg.end(), id.begin(), id.end());

  PutAttr(msg, kAttrUsername,
          std::span(reinterpret_cast<const uint8_t*>(username.data()), username.size()));
  std::vector<uint8_t> value;
  Put32(value, priority);
  PutAttr(msg, kAttrPriority, value);
  value.clear();
  Put32(value, static_cast<uint32_t>(tie_breaker >> 32));
  Put32(value, static_cast<uint32_t>(tie_breaker));
  PutAttr(msg, controlling ? kAttrIceControlling : kAttrIceControlled, value);

  SetLength(msg, msg.size() - kHeader + 24);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), msg.data(), msg.size(),
       mac.data(), &mac_len);
  PutAttr(msg, kAttrMessageIntegrity, std::span(mac.data(), mac_len));

  SetLength(msg, msg.size() - kHeader + 8);
  value.clear();
  Put32(value, Crc32(msg) ^ kFingerprintXor);
  PutAttr(msg, kAttrFingerprint, value);
  return msg;
}

bool LooksLikeStun(std::span<const uint8_t> packet) {
  return packet.size() >= kHeader && packet[0] <= 3;
}

std::optional<TransactionId> BindingResponseId(std::span<const uint8_t> packet) {
  if (!LooksLikeStun(packet)) return std::nullopt;
  const uint16_t type = Get16(packet, 0);
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  const size_t length = Get16(packet, 2);
  if (length % 4 != 0 || kHeader + length != packet.size()) return std::nullopt;
  const uint32_t cookie = (static_cast<uint32_t>(Get16(packet, 4)) << 16) | Get16(packet, 6);
  if (cookie != kMagicCookie) return std::nullopt;
  TransactionId id;
  std::copy_n(packet.begin() + 8, id.size(), id.begin());
  return id;
}

void Liveness::Sent(const TransactionId& id, Time at) {
  pending_.push_back({id, at});
  if (pending_.size() > kRemembered) pending_.pop_front();
}

bool Liveness::Answered(const TransactionId& id, Time now) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) return false;
  if (it->sent != Time{} && now >= it->sent) last_round_trip_ = now - it->sent;
  pending_.erase(it);
  Alive(now);
  return true;
}

Liveness::Verdict Liveness::Judge(Time now) const {
  const auto quiet = now - last_alive_;
  if (quiet >= failed_) return Verdict::kFailed;
  if (quiet >= disconnected_) return Verdict::kDisconnected;
  return Verdict::kAlive;
}

}  // namespace qv::rtc::ice
