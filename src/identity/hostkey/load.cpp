#include "identity/hostkey/load.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/codec.h"
#include "core/format.h"
#include "core/json.h"
#include "identity/hostkey/errors.h"

namespace qv::hostkey {
namespace {

using WallTime = std::chrono::system_clock::time_point;

constexpr int kRecordVersion = 1;

// Wipes a buffer that held key material before it is freed.
class Cleansed {
 public:
  explicit Cleansed(std::string& s) : s_(s) {}
  ~Cleansed() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Cleansed(const Cleansed&) = delete;
  Cleansed& operator=(const Cleansed&) = delete;

 private:
  std::string& s_;
};

void CleanseSeedText(json::Value& v) {
  if (!v.is_object()) return;
  auto it = v.find("seed");
  if (it == v.end() || !it->is_string()) return;
  auto& text = it->get_ref<std::string&>();
  OPENSSL_cleanse(text.data(), text.size());
}

// Within this process, loads and rotations of any store run one at a time, so
// two provers (the controller makes one per connection) never interleave their
// read, decide and write steps. Across processes the read-back after a
// replacement does the reconciling.
std::mutex& StoreMutex() {
  static std::mutex mu;
  return mu;
}

Result<std::size_t> SystemRandom(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(Error::New("random source failed"));
  }
  return out.size();
}

// Reads exactly out.size() bytes, as io.ReadFull does: "EOF" when the source
// gives nothing, "unexpected EOF" when it stops part way.
Result<void> ReadFull(const RandomFn& random, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = random ? random(out.subspan(got)) : SystemRandom(out.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0 || *n > out.size() - got) {
      return Fail(Error::New(got == 0 ? "EOF" : "unexpected EOF"));
    }
    got += *n;
  }
  return {};
}

struct NewRecord {
  std::string bytes;  // the JSON as stored; cleansed by the holder
  std::shared_ptr<const Key> key;
};

Result<NewRecord> MakeRecord(std::string_view device_id, const NowFn& now, const RandomFn& random) {
  std::array<std::uint8_t, kSeedBytes> seed{};
  auto filled = ReadFull(random, seed);
  if (!filled) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return Fail(Errorf("hostkey: entropy: %w", filled.error()));
  }
  const WallTime t = now ? now() : RealClock().Now();
  NewRecord rec;
  rec.bytes = EncodeRecord(
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), device_id, t);
  OPENSSL_cleanse(seed.data(), seed.size());
  // The key handed out is the one parsed from the very bytes stored, so it is
  // what a later load yields.
  auto key = ParseRecord(rec.bytes);
  if (!key) {
    OPENSSL_cleanse(rec.bytes.data(), rec.bytes.size());
    return Fail(key.error());
  }
  rec.key = std::move(*key);
  return rec;
}

Result<std::shared_ptr<const Key>> ReadStoredKey(Store& store) {
  auto bytes = store.Load();
  if (!bytes) return Fail(bytes.error());
  Cleansed wipe(*bytes);
  return ParseRecord(*bytes);
}

// Writes a new record over whatever is stored, then reads the store back and
// answers what it holds. A second process that replaced the record at the
// same moment may have written after us; signing with our key would then
// sign with a key nobody can load again, so the stored one is adopted when
// it belongs to this device. `adopted` tells whether it was another's.
Result<std::shared_ptr<const Key>> ReplaceAndAdopt(Store& store, std::string_view device_id,
                                                   const NowFn& now, const RandomFn& random,
                                                   bool& adopted) {
  adopted = false;
  auto rec = MakeRecord(device_id, now, random);
  if (!rec) return Fail(rec.error());
  {
    Cleansed wipe(rec->bytes);
    if (auto ok = store.Replace(rec->bytes); !ok) return Fail(ok.error());
  }
  auto stored = ReadStoredKey(store);
  if (!stored) return Fail(stored.error());
  if ((*stored)->Fingerprint() == rec->key->Fingerprint()) return std::move(rec->key);
  if ((*stored)->DeviceID() != device_id) {
    return Fail(Error::New("hostkey: the key record changed while it was being replaced"));
  }
  adopted = true;
  return std::move(*stored);
}

}  // namespace

std::string_view LoadResultText(LoadResult r) {
  switch (r) {
    case LoadResult::kCreated:
      return "created";
    case LoadResult::kLoaded:
      return "loaded";
    case LoadResult::kReplacedUnreadable:
      return "replaced_unreadable";
    case LoadResult::kReplacedClone:
      return "replaced_clone";
    case LoadResult::kReplacedUnbound:
      return "replaced_unbound";
  }
  return "unknown";
}

std::string FormatValue(LoadResult r) { return std::string(LoadResultText(r)); }

std::string EncodeRecord(std::string_view seed, std::string_view device_id,
                         std::chrono::system_clock::time_point created_at) {
  json::Value rec = json::Value::object();
  rec["v"] = kRecordVersion;
  rec["alg"] = std::string(kAlgorithm);
  json::PutBytes(rec, "seed", seed);
  rec["device_id_at_creation"] = std::string(device_id);
  rec["created_at"] = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(created_at));
  std::string out = json::Write(rec);
  CleanseSeedText(rec);
  return out;
}

Result<std::shared_ptr<const Key>> ParseRecord(std::string_view bytes) {
  auto parsed = json::Parse(bytes, kMaxRecordBytes);
  if (!parsed) return Fail(Errorf("hostkey: record: %w", parsed.error()));
  json::Value& doc = *parsed;
  struct WipeDoc {
    json::Value& v;
    ~WipeDoc() { CleanseSeedText(v); }
  } wipe_doc{doc};

  json::ObjectReader r(doc);
  const std::optional<int> version = r.Int("v");
  const std::optional<std::string> alg = r.String("alg");
  std::optional<std::string> seed = r.Bytes("seed");
  std::optional<std::string> device_id = r.String("device_id_at_creation");
  const std::optional<std::string> created_at = r.String("created_at");
  std::string empty;
  Cleansed wipe_seed(seed ? *seed : empty);
  if (!r.ok()) return Fail(Errorf("hostkey: record: %w", *r.error()));

  if (version.value_or(0) != kRecordVersion || alg.value_or("") != kAlgorithm || !seed ||
      seed->size() != kSeedBytes) {
    return Fail(Error::New("hostkey: unsupported record"));
  }
  WallTime created{};
  if (created_at) {
    if (auto t = ParseRFC3339(*created_at)) created = *t;
  }
  return Key::FromSeed(*seed, device_id.value_or(""), created);
}

Result<Loaded> Load(Store* store, std::string_view device_id, const NowFn& now,
                    const RandomFn& random) {
  if (store == nullptr) return Fail(ErrNoKeyStorage());
  if (device_id.empty()) return Fail(ErrNoDeviceID());
  std::lock_guard lock(StoreMutex());

  auto bytes = store->Load();
  if (!bytes) {
    if (!Is(bytes.error(), ErrNoKey())) return Fail(bytes.error());
    auto rec = MakeRecord(device_id, now, random);
    if (!rec) return Fail(rec.error());
    Cleansed wipe(rec->bytes);
    if (auto created = store->Create(rec->bytes); !created) {
      if (!Is(created.error(), ErrKeyExists())) return Fail(created.error());
      // Another process created the record first: use theirs, whatever
      // device it names.
      auto theirs = ReadStoredKey(*store);
      if (!theirs) return Fail(theirs.error());
      return Loaded{std::move(*theirs), LoadResult::kLoaded};
    }
    return Loaded{std::move(rec->key), LoadResult::kCreated};
  }

  Cleansed wipe(*bytes);
  auto key = ParseRecord(*bytes);
  LoadResult replaced;
  if (!key) {
    replaced = LoadResult::kReplacedUnreadable;
  } else if ((*key)->DeviceID() == device_id) {
    return Loaded{std::move(*key), LoadResult::kLoaded};
  } else if (!(*key)->DeviceID().empty()) {
    replaced = LoadResult::kReplacedClone;
  } else {
    replaced = LoadResult::kReplacedUnbound;
  }
  bool adopted = false;
  auto fresh = ReplaceAndAdopt(*store, device_id, now, random, adopted);
  if (!fresh) return Fail(fresh.error());
  return Loaded{std::move(*fresh), adopted ? LoadResult::kLoaded : replaced};
}

Result<std::shared_ptr<const Key>> Rotate(Store* store, std::string_view device_id,
                                          const NowFn& now, const RandomFn& random) {
  if (store == nullptr) return Fail(ErrNoKeyStorage());
  if (device_id.empty()) return Fail(ErrNoDeviceID());
  std::lock_guard lock(StoreMutex());
  bool adopted = false;
  return ReplaceAndAdopt(*store, device_id, now, random, adopted);
}

}  // namespace qv::hostkey
