// Sealed records: every message of a sealed channel as one AES-256-GCM
// record under a key of one channel, one direction and one epoch, with an
// explicit counter, rekeying by epochs and replay protection.
//
//   offset 0  version (1)
//   offset 1  epoch (0..255)
//   offset 2  counter, 8 bytes big-endian, from 0 in each epoch
//   offset 10 AES-256-GCM(type byte || payload) || 16-byte tag
//
// Each Sealer and Opener keeps one cipher context per live epoch with the
// key schedule loaded once, so sealing and opening allocate nothing beyond
// the caller's output buffer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "identity/pqsession/key_source.h"

struct evp_cipher_ctx_st;

namespace qv::pqsession {

enum class Direction : std::uint8_t { kBrowserToHost = 1, kHostToBrowser = 2 };
// "b2h" or "h2b".
std::string_view DirectionLabel(Direction dir);

inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::uint8_t kRecordText = 1;
inline constexpr std::uint8_t kRecordBinary = 2;
inline constexpr std::size_t kRecordHeaderBytes = 10;
inline constexpr std::size_t kRecordOverhead = kRecordHeaderBytes + 1 + 16;  // 27
inline constexpr std::size_t kMaxRecordPayload = 262144;
inline constexpr std::uint64_t kRecordsPerEpoch = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kBytesPerEpoch = std::uint64_t{1} << 36;
inline constexpr unsigned kLastEpoch = 255;
inline constexpr std::uint64_t kReplayWindow = 1024;
inline constexpr std::chrono::seconds kPrevEpochGrace{2};
inline constexpr int kPrevEpochRecords = 1024;
// The channel whose records carry the relay frame header as extra bytes.
inline constexpr std::string_view kRelayChannel = "relay";

namespace internal {

// One AES-256-GCM key loaded into an OpenSSL context, for one direction of
// use. Not thread-safe: its owner serialises.
class Aead {
 public:
  static Result<std::unique_ptr<Aead>> Make(const Secret32& key, bool encrypt);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  evp_cipher_ctx_st* ctx() const { return ctx_; }

 private:
  explicit Aead(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  evp_cipher_ctx_st* const ctx_;
};

}  // namespace internal

// The host's outgoing records of one channel. Seal is thread-safe: the
// mutex keeps counters unique when several tasks send.
class Sealer {
 public:
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // The record of one message. The payload is not kept.
  Result<std::string> Seal(std::uint8_t type, std::string_view payload,
                           std::string_view extra = {});
  // The same into `out`, whose capacity is reused.
  Result<void> SealTo(std::uint8_t type, std::string_view payload, std::string_view extra,
                      std::string& out);

  const std::string& Channel() const { return channel_; }

 private:
  friend class Session;
  friend struct RecordTestPeer;
  Sealer(std::shared_ptr<KeySource> keys, Direction dir, std::string channel);
  static Result<std::unique_ptr<Sealer>> Make(std::shared_ptr<KeySource> keys, Direction dir,
                                              std::string channel);
  Result<void> RekeyLocked(unsigned epoch);

  const std::shared_ptr<KeySource> keys_;
  const Direction dir_;
  const std::string channel_;
  const std::string aad_prefix_;  // label, length, channel, direction

  std::mutex mu_;
  std::uint8_t epoch_ = 0;                // guarded by mu_
  std::unique_ptr<internal::Aead> aead_;  // guarded by mu_
  std::uint64_t counter_ = 0;             // guarded by mu_
  std::uint64_t bytes_ = 0;               // guarded by mu_
  bool dead_ = false;                     // guarded by mu_
};

struct OpenedRecord {
  std::uint8_t type = 0;
  std::string payload;
};

// The browser's records of one channel, in strict order or through a
// sliding window. Not locked: one receiving task feeds it at a time
// (Dropped may be read from anywhere).
class Opener {
 public:
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  Result<OpenedRecord> Open(std::string_view record, std::string_view extra = {});
  // The same with the payload into `payload` (its capacity is reused); returns the type.
  Result<std::uint8_t> OpenTo(std::string_view record, std::string_view extra,
                              std::string& payload);

  const std::string& Channel() const { return channel_; }
  bool Ordered() const { return ordered_; }
  // Records dropped as replayed or too old (unordered mode only).
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend class Session;
  friend struct RecordTestPeer;
  struct EpochState {
    unsigned epoch = 0;
    std::unique_ptr<internal::Aead> aead;
    std::uint64_t next = 0;
    bool seen = false;
    std::uint64_t top = 0;
    std::array<std::uint64_t, 16> bitmap{};
  };
  Opener(std::shared_ptr<KeySource> keys, Direction dir, std::string channel, bool ordered,
         Clock& clock);
  static Result<std::unique_ptr<Opener>> Make(std::shared_ptr<KeySource> keys, Direction dir,
                                              std::string channel, bool ordered, Clock& clock);
  Result<EpochState> MakeEpoch(unsigned epoch) const;
  Result<std::uint8_t> OpenOrdered(std::string_view record, unsigned epoch, std::uint64_t counter,
                                   std::string_view extra, std::string& payload);
  Result<std::uint8_t> OpenUnordered(std::string_view record, unsigned epoch, std::uint64_t counter,
                                     std::string_view extra, std::string& payload);
  Result<std::uint8_t> Decrypt(const EpochState& st, std::string_view record, std::uint64_t counter,
                               std::string_view extra, std::string& payload) const;
  Error Drop();

  const std::shared_ptr<KeySource> keys_;
  const Direction dir_;
  const std::string channel_;
  const std::string aad_prefix_;
  const bool ordered_;
  Clock& clock_;

  EpochState cur_;
  std::optional<EpochState> prev_;
  Clock::MonoTime prev_until_{};
  int prev_left_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qv::pqsession
