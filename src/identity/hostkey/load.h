// The stored host-key record and the load-or-create procedure.
//
// The record is one compact JSON object, keys in this order:
//   {"v":1,"alg":"Ed25519","seed":"<standard base64 of 32 bytes>",
//    "device_id_at_creation":"<device id>","created_at":"<RFC 3339, UTC>"}
// Only the seed is secret; buffers that held it are cleansed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/store.h"

namespace qv::hostkey {

// How Load obtained the key.
enum class LoadResult {
  kCreated,             // "created": no record existed (also Rotate's result)
  kLoaded,              // "loaded": the stored record, made on this computer
  kReplacedUnreadable,  // "replaced_unreadable": the record was unusable
  kReplacedClone,       // "replaced_clone": made on another computer
  kReplacedUnbound,     // "replaced_unbound": made without a device identifier
};
std::string_view LoadResultText(LoadResult r);
std::string FormatValue(LoadResult r);

// The current time; RealClock() when empty.
using NowFn = std::function<std::chrono::system_clock::time_point()>;
// Fills some or all of `out` with random bytes and says how many; 0 means the
// source is exhausted. The system's generator when empty.
using RandomFn = std::function<Result<std::size_t>(std::span<std::uint8_t> out)>;

struct Loaded {
  std::shared_ptr<const Key> key;
  LoadResult result = LoadResult::kLoaded;
};

// Loads the host key from `store`, making and storing a new one when there
// is none, when the stored record is unusable, or when it was made for
// another device (or none). A read failure other than "no record" is
// returned and nothing is replaced. After a replacement the record is read
// back and the stored key adopted, so that of two processes replacing at once
// both end up with the key that stayed stored.
//
// Errors: ErrNoKeyStorage without a store; ErrNoDeviceID with an empty
// device identifier; the store's errors; "hostkey: entropy: ..." when the
// random source fails.
Result<Loaded> Load(Store* store, std::string_view device_id, const NowFn& now = {},
                    const RandomFn& random = {});

// Writes a brand-new record whatever is stored, and returns the stored key
// (read back as Load does after a replacement).
Result<std::shared_ptr<const Key>> Rotate(Store* store, std::string_view device_id,
                                          const NowFn& now = {}, const RandomFn& random = {});

// The record's JSON for a seed (cleanse the result after use).
std::string EncodeRecord(std::string_view seed, std::string_view device_id,
                         std::chrono::system_clock::time_point created_at);

// The key of a stored record: "hostkey: record: ..." when the bytes are not a
// JSON record, "hostkey: unsupported record" unless "v" is 1, "alg" exactly
// "Ed25519" and the seed 32 bytes. An unparsable "created_at" reads as the
// zero time.
Result<std::shared_ptr<const Key>> ParseRecord(std::string_view bytes);

// The longest record ParseRecord reads; a longer one is unusable.
inline constexpr std::size_t kMaxRecordBytes = 4096;

}  // namespace qv::hostkey
