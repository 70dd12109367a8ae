#include "identity/pqsession/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "identity/pqsession/errors.h"

namespace qv::pqsession {
namespace {

constexpr std::string_view kAadLabel = "quorvane-pq-rec-v1";
constexpr std::string_view kTrafficInfo = "quorvane pq v1 traffic ";

const EVP_CIPHER* Aes256Gcm() {
  // Fetched once, so per-record initialisation (which passes no cipher) and
  // per-epoch setup never fetch again.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

std::string AadPrefix(std::string_view channel, Direction dir) {
  std::string out(kAadLabel);
  const auto n = static_cast<std::uint32_t>(channel.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(len, 4);
  out += channel;
  out.push_back(static_cast<char>(dir));
  return out;
}

bool ExtraOK(std::string_view channel, std::string_view extra) {
  return extra.size() == (channel == kRelayChannel ? 2u : 0u);
}

std::string TrafficInfo(Direction dir, std::string_view channel, unsigned epoch) {
  std::string info(kTrafficInfo);
  info += DirectionLabel(dir);
  info.push_back(' ');
  info += channel;
  info.push_back(' ');
  info += std::to_string(epoch);
  return info;
}

void PutU64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

std::uint64_t GetU64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Nonce(std::uint64_t counter, unsigned char (&iv)[12]) {
  std::memset(iv, 0, 4);
  PutU64(iv + 4, counter);
}

const unsigned char* U8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The record's associated data fed in one update when it fits a stack
// buffer (every channel label of the callers does), in three otherwise.
bool UpdateAad(EVP_CIPHER_CTX* ctx, std::string_view prefix, const unsigned char* header,
               std::string_view extra) {
  int len = 0;
  unsigned char buf[128];
  const std::size_t total = prefix.size() + kRecordHeaderBytes + extra.size();
  if (total <= sizeof buf) {
    std::memcpy(buf, prefix.data(), prefix.size());
    std::memcpy(buf + prefix.size(), header, kRecordHeaderBytes);
    if (!extra.empty()) {
      std::memcpy(buf + prefix.size() + kRecordHeaderBytes, extra.data(), extra.size());
    }
    return EVP_CipherUpdate(ctx, nullptr, &len, buf, static_cast<int>(total)) == 1;
  }
  return EVP_CipherUpdate(ctx, nullptr, &len, U8(prefix), static_cast<int>(prefix.size())) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &len, header, kRecordHeaderBytes) == 1 &&
         (extra.empty() ||
          EVP_CipherUpdate(ctx, nullptr, &len, U8(extra), static_cast<int>(extra.size())) == 1);
}

// Runs type || body through the cipher into out (1 + n bytes). The first
// block is assembled on the stack so the bulk of the body stays aligned to
// the cipher's blocks; the stack copy is wiped.
bool CipherBody(EVP_CIPHER_CTX* ctx, const unsigned char* in_first, unsigned char* type_out,
                const unsigned char* body, std::size_t n, unsigned char* out_body) {
  unsigned char block[16];
  unsigned char block_out[16];
  const std::size_t head = std::min<std::size_t>(n, 15);
  block[0] = *in_first;
  if (head > 0) std::memcpy(block + 1, body, head);
  int len = 0;
  bool ok = EVP_CipherUpdate(ctx, block_out, &len, block, static_cast<int>(head + 1)) == 1 &&
            static_cast<std::size_t>(len) == head + 1;
  if (ok) {
    *type_out = block_out[0];
    if (head > 0) std::memcpy(out_body, block_out + 1, head);
    if (n > head) {
      ok = EVP_CipherUpdate(ctx, out_body + head, &len, body + head, static_cast<int>(n - head)) ==
               1 &&
           static_cast<std::size_t>(len) == n - head;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(block_out, sizeof block_out);
  return ok;
}

Result<std::unique_ptr<internal::Aead>> TrafficAead(const KeySource& keys, Direction dir,
                                                    std::string_view channel, unsigned epoch,
                                                    bool encrypt) {
  auto key = keys.Expand(TrafficInfo(dir, channel, epoch));
  if (!key) return Fail(key.error());
  return internal::Aead::Make(*key, encrypt);  // the Secret32 wipes itself here
}

}  // namespace

std::string_view DirectionLabel(Direction dir) {
  return dir == Direction::kBrowserToHost ? "b2h" : "h2b";
}

namespace internal {

Result<std::unique_ptr<Aead>> Aead::Make(const Secret32& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || Aes256Gcm() == nullptr ||
      EVP_CipherInit_ex(ctx, Aes256Gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Fail(Error::New("pqsession: AES-256-GCM unavailable"));
  }
  return std::unique_ptr<Aead>(new Aead(ctx));
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }  // cleanses the key schedule

}  // namespace internal

// ---- Sealer -------------------------------------------------------------------

Sealer::Sealer(std::shared_ptr<KeySource> keys, Direction dir, std::string channel)
    : keys_(std::move(keys)),
      dir_(dir),
      channel_(std::move(channel)),
      aad_prefix_(AadPrefix(channel_, dir_)) {}

Sealer::~Sealer() = default;

Result<std::unique_ptr<Sealer>> Sealer::Make(std::shared_ptr<KeySource> keys, Direction dir,
                                             std::string channel) {
  std::unique_ptr<Sealer> s(new Sealer(std::move(keys), dir, std::move(channel)));
  auto aead = TrafficAead(*s->keys_, dir, s->channel_, 0, true);
  if (!aead) return Fail(aead.error());
  s->aead_ = std::move(*aead);
  return s;
}

Result<void> Sealer::RekeyLocked(unsigned epoch) {
  auto aead = TrafficAead(*keys_, dir_, channel_, epoch, true);
  if (!aead) return Fail(aead.error());
  aead_ = std::move(*aead);
  epoch_ = static_cast<std::uint8_t>(epoch);
  counter_ = 0;
  bytes_ = 0;
  return {};
}

Result<std::string> Sealer::Seal(std::uint8_t type, std::string_view payload,
                                 std::string_view extra) {
  std::string out;
  if (auto ok = SealTo(type, payload, extra, out); !ok) return Fail(ok.error());
  return out;
}

Result<void> Sealer::SealTo(std::uint8_t type, std::string_view payload, std::string_view extra,
                            std::string& out) {
  if (type != kRecordText && type != kRecordBinary) return Fail(ErrRecordRejected());
  if (payload.size() > kMaxRecordPayload) return Fail(ErrPayloadTooLarge());
  if (!ExtraOK(channel_, extra)) return Fail(ErrRecordRejected());

  std::lock_guard lock(mu_);
  if (dead_) return Fail(ErrEpochsExhausted());
  if (counter_ >= kRecordsPerEpoch || bytes_ + payload.size() + 1 > kBytesPerEpoch) {
    if (epoch_ == kLastEpoch) {
      dead_ = true;
      return Fail(ErrEpochsExhausted());
    }
    if (auto ok = RekeyLocked(epoch_ + 1u); !ok) return Fail(ok.error());
  }

  const std::size_t n = payload.size();
  out.resize(kRecordOverhead + n);
  auto* rec = reinterpret_cast<unsigned char*>(out.data());
  rec[0] = kRecordVersion;
  rec[1] = epoch_;
  PutU64(rec + 2, counter_);
  unsigned char iv[12];
  Nonce(counter_, iv);

  // The type byte and the payload go through the cipher as one stream, so
  // the payload is never copied whole to prepend the type.
  EVP_CIPHER_CTX* ctx = aead_->ctx();
  int len = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
      UpdateAad(ctx, aad_prefix_, rec, extra) &&
      CipherBody(ctx, &type, rec + kRecordHeaderBytes, U8(payload), n,
                 rec + kRecordHeaderBytes + 1) &&
      EVP_EncryptFinal_ex(ctx, rec + kRecordHeaderBytes + 1 + n, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, rec + kRecordHeaderBytes + 1 + n) == 1;
  if (!ok) {
    out.clear();
    return Fail(ErrRecordRejected());
  }
  counter_ += 1;
  bytes_ += n + 1;
  return {};
}

// ---- Opener -------------------------------------------------------------------

Opener::Opener(std::shared_ptr<KeySource> keys, Direction dir, std::string channel, bool ordered,
               Clock& clock)
    : keys_(std::move(keys)),
      dir_(dir),
      channel_(std::move(channel)),
      aad_prefix_(AadPrefix(channel_, dir_)),
      ordered_(ordered),
      clock_(clock) {}

Opener::~Opener() = default;

Result<std::unique_ptr<Opener>> Opener::Make(std::shared_ptr<KeySource> keys, Direction dir,
                                             std::string channel, bool ordered, Clock& clock) {
  std::unique_ptr<Opener> o(new Opener(std::move(keys), dir, std::move(channel), ordered, clock));
  auto st = o->MakeEpoch(0);
  if (!st) return Fail(st.error());
  o->cur_ = std::move(*st);
  return o;
}

Result<Opener::EpochState> Opener::MakeEpoch(unsigned epoch) const {
  if (epoch > kLastEpoch) return Fail(ErrRecordRejected());
  auto aead = TrafficAead(*keys_, dir_, channel_, epoch, false);
  if (!aead) return Fail(aead.error());
  EpochState st;
  st.epoch = epoch;
  st.aead = std::move(*aead);
  return st;
}

Result<OpenedRecord> Opener::Open(std::string_view record, std::string_view extra) {
  OpenedRecord out;
  auto type = OpenTo(record, extra, out.payload);
  if (!type) return Fail(type.error());
  out.type = *type;
  return out;
}

Result<std::uint8_t> Opener::OpenTo(std::string_view record, std::string_view extra,
                                    std::string& payload) {
  // No sealer makes a record past the payload limit; refusing one here also
  // bounds the buffer an unauthenticated record can make us allocate.
  if (record.size() < kRecordOverhead || record.size() > kRecordOverhead + kMaxRecordPayload ||
      U8(record)[0] != kRecordVersion) {
    return Fail(ErrRecordRejected());
  }
  if (!ExtraOK(channel_, extra)) return Fail(ErrRecordRejected());
  const unsigned epoch = U8(record)[1];
  const std::uint64_t counter = GetU64(U8(record) + 2);
  return ordered_ ? OpenOrdered(record, epoch, counter, extra, payload)
                  : OpenUnordered(record, epoch, counter, extra, payload);
}

Result<std::uint8_t> Opener::Decrypt(const EpochState& st, std::string_view record,
                                     std::uint64_t counter, std::string_view extra,
                                     std::string& payload) const {
  const auto* rec = U8(record);
  const std::size_t n = record.size() - kRecordOverhead;
  unsigned char iv[12];
  Nonce(counter, iv);
  payload.resize(n);
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  unsigned char type = 0;
  unsigned char tag[16];
  std::memcpy(tag, rec + kRecordHeaderBytes + 1 + n, 16);
  EVP_CIPHER_CTX* ctx = st.aead->ctx();
  int len = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
      UpdateAad(ctx, aad_prefix_, rec, extra) &&
      CipherBody(ctx, rec + kRecordHeaderBytes, &type, rec + kRecordHeaderBytes + 1, n, out) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  if (!ok || (type != kRecordText && type != kRecordBinary)) {
    // Never hand out plaintext that did not authenticate.
    OPENSSL_cleanse(payload.data(), payload.size());
    payload.clear();
    return Fail(ErrRecordRejected());
  }
  return type;
}

Result<std::uint8_t> Opener::OpenOrdered(std::string_view record, unsigned epoch,
                                         std::uint64_t counter, std::string_view extra,
                                         std::string& payload) {
  if (epoch == cur_.epoch && counter == cur_.next) {
    auto type = Decrypt(cur_, record, counter, extra, payload);
    if (!type) return type;
    cur_.next = counter + 1;
    return type;
  }
  if (epoch == cur_.epoch + 1 && counter == 0) {
    auto next = MakeEpoch(epoch);
    if (!next) return Fail(ErrRecordRejected());
    auto type = Decrypt(*next, record, counter, extra, payload);
    if (!type) return type;
    next->next = 1;
    cur_ = std::move(*next);
    return type;
  }
  return Fail(ErrRecordRejected());
}

Error Opener::Drop() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return ErrRecordDropped();
}

namespace {

// Whether the window of `st` refuses `counter` (a replay or too old).
template <class State>
bool WindowRefuses(const State& st, std::uint64_t counter) {
  if (!st.seen || counter > st.top) return false;
  const std::uint64_t d = st.top - counter;
  if (d >= kReplayWindow) return true;
  return (st.bitmap[d / 64] >> (d % 64)) & 1u;
}

// Bit i becomes bit i + d; bits past the window are lost.
void ShiftBitmap(std::array<std::uint64_t, 16>& bm, std::uint64_t d) {
  if (d >= kReplayWindow) {
    bm.fill(0);
    return;
  }
  const std::size_t words = d / 64;
  const unsigned bits = d % 64;
  for (std::size_t i = bm.size(); i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= words) {
      v = bm[i - words] << bits;
      if (bits != 0 && i >= words + 1) v |= bm[i - words - 1] >> (64 - bits);
    }
    bm[i] = v;
  }
}

template <class State>
void WindowAccept(State& st, std::uint64_t counter) {
  if (!st.seen) {
    st.seen = true;
    st.top = counter;
    st.bitmap.fill(0);
    st.bitmap[0] = 1;
  } else if (counter <= st.top) {
    const std::uint64_t d = st.top - counter;
    st.bitmap[d / 64] |= std::uint64_t{1} << (d % 64);
  } else {
    ShiftBitmap(st.bitmap, counter - st.top);
    st.top = counter;
    st.bitmap[0] |= 1;
  }
}

}  // namespace

Result<std::uint8_t> Opener::OpenUnordered(std::string_view record, unsigned epoch,
                                           std::uint64_t counter, std::string_view extra,
                                           std::string& payload) {
  if (prev_ && (prev_left_ <= 0 || clock_.Monotonic() > prev_until_)) prev_.reset();

  EpochState* st = nullptr;
  std::optional<EpochState> fresh;
  if (epoch == cur_.epoch) {
    st = &cur_;
  } else if (epoch == cur_.epoch + 1) {
    auto next = MakeEpoch(epoch);
    if (!next) return Fail(ErrRecordRejected());
    fresh = std::move(*next);
    st = &*fresh;
  } else if (prev_ && epoch == prev_->epoch) {
    --prev_left_;
    st = &*prev_;
  } else {
    return Fail(Drop());
  }

  if (WindowRefuses(*st, counter)) return Fail(Drop());
  auto type = Decrypt(*st, record, counter, extra, payload);
  if (!type) return type;
  WindowAccept(*st, counter);

  if (fresh) {
    prev_ = std::move(cur_);
    cur_ = std::move(*fresh);
    prev_until_ = clock_.Monotonic() + kPrevEpochGrace;
    prev_left_ = kPrevEpochRecords;
  }
  return type;
}

}  // namespace qv::pqsession
