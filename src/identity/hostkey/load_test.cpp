#include "identity/hostkey/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/scoped_temp_dir.h"
#include "identity/hostkey/errors.h"
#include "identity/hostkey/store.h"
#include "platform/keystore/fake_keystore.h"
#include "platform/keystore/file_keystore.h"

namespace qv::hostkey {
namespace {

using platform::FakeKeyStore;
using Op = platform::FakeKeyStore::Op;
using namespace std::chrono_literals;

constexpr std::string_view kService = "com.example.host.hostkey";
constexpr std::string_view kDevice = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherDevice = "fedcba9876543210fedcba9876543210";

// 2026-03-01T09:30:00.750Z: the fraction must not reach the record.
std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(1772357400s + 750ms);
}

// A random source that hands out `byte` repeated, `chunk` bytes per call.
RandomFn Repeating(std::uint8_t byte, std::size_t chunk = 64) {
  return [byte, chunk](std::span<std::uint8_t> out) -> Result<std::size_t> {
    const std::size_t n = std::min(chunk, out.size());
    std::memset(out.data(), byte, n);
    return n;
  };
}

class LoadTest : public ::testing::Test {
 protected:
  LoadTest()
      : backend_(std::make_shared<FakeKeyStore>()),
        store_(std::make_shared<KeychainItemStore>(backend_, std::string(kService))) {}

  std::optional<std::string> Stored() const { return backend_->Get(kService, "v1"); }
  void PutRecord(std::string_view bytes) { backend_->Put(kService, "v1", bytes); }
  void PutKey(std::uint8_t seed_byte, std::string_view device) {
    PutRecord(EncodeRecord(std::string(32, static_cast<char>(seed_byte)), device, FixedNow()));
  }
  std::string FingerprintOfSeed(std::uint8_t seed_byte) {
    auto key = Key::FromSeed(std::string(32, static_cast<char>(seed_byte)), "", {});
    return key ? (*key)->Fingerprint() : "";
  }
  int Writes() const { return backend_->Calls(Op::kAdd) + backend_->Calls(Op::kUpdate); }

  Result<Loaded> DoLoad(std::string_view device, std::uint8_t seed_byte = 0x2a) {
    return Load(store_.get(), device, FixedNow, Repeating(seed_byte));
  }

  std::shared_ptr<FakeKeyStore> backend_;
  std::shared_ptr<KeychainItemStore> store_;
};

TEST_F(LoadTest, CreatesTheRecordInItsExactForm) {
  auto loaded = DoLoad(kDevice);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->result, LoadResult::kCreated);
  EXPECT_EQ(
      Stored(),
      "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\","
      "\"device_id_at_creation\":\"0123456789abcdef0123456789abcdef\","
      "\"created_at\":\"2026-03-01T09:30:00Z\"}");
  EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x2a));
  EXPECT_EQ(loaded->key->DeviceID(), kDevice);
  // The key handed out is the one the stored bytes give.
  EXPECT_EQ(loaded->key->CreatedAt(), std::chrono::system_clock::time_point(1772357400s));
  EXPECT_EQ(backend_->Calls(Op::kAdd), 1);
  EXPECT_EQ(backend_->Calls(Op::kUpdate), 0);
}

TEST_F(LoadTest, SecondLoadGivesTheSameKey) {
  auto first = DoLoad(kDevice);
  ASSERT_TRUE(first.has_value());
  auto second = DoLoad(kDevice, 0x55);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->result, LoadResult::kLoaded);
  EXPECT_EQ(second->key->Fingerprint(), first->key->Fingerprint());
  EXPECT_EQ(Writes(), 1);
}

TEST_F(LoadTest, ReplacesRecordsOfAnotherOrNoDevice) {
  const struct {
    const char* name;
    std::string_view recorded;
    LoadResult want;
  } kCases[] = {
      {"another computer", kOtherDevice, LoadResult::kReplacedClone},
      {"no device recorded", "", LoadResult::kReplacedUnbound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PutKey(0x11, c.recorded);
    auto loaded = DoLoad(kDevice, 0x22);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(loaded->result, c.want);
    EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x22));
    auto stored = ParseRecord(Stored().value_or(""));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->DeviceID(), kDevice);
    EXPECT_EQ((*stored)->Fingerprint(), FingerprintOfSeed(0x22));
  }
}

TEST_F(LoadTest, ReplacesUnusableRecords) {
  const std::string seed_b64 = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=";
  const std::string tail = ",\"device_id_at_creation\":\"" + std::string(kDevice) +
                           "\",\"created_at\":\"2026-03-01T09:30:00Z\"}";
  const struct {
    const char* name;
    std::string record;
  } kCases[] = {
      {"algorithm in lower case",
       "{\"v\":1,\"alg\":\"ed25519\",\"seed\":\"" + seed_b64 + "\"" + tail},
      {"31-byte seed", "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"" +
                           std::string("KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKg==") + "\"" +
                           tail},
      {"version 2", "{\"v\":2,\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 + "\"" + tail},
      {"no version", "{\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 + "\"" + tail},
      {"version as text", "{\"v\":\"1\",\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 + "\"" + tail},
      {"seed not base64", "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"***\"" + tail},
      {"seed unpadded",
       "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64.substr(0, 43) + "\"" + tail},
      {"seed as number", "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":7" + tail},
      {"truncated",
       ("{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 + "\"" + tail).substr(0, 60)},
      {"not JSON", "\x01\x02garbage"},
      {"empty", ""},
      {"an array", "[1,2,3]"},
      {"oversized", "{\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 + "\",\"pad\":\"" +
                        std::string(kMaxRecordBytes, 'p') + "\"" + tail},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PutRecord(c.record);
    auto loaded = DoLoad(kDevice, 0x33);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(loaded->result, LoadResult::kReplacedUnreadable);
    EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x33));
    auto stored = ParseRecord(Stored().value_or(""));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)->Fingerprint(), FingerprintOfSeed(0x33));
  }
}

TEST_F(LoadTest, ReadsUsableRecordsLeniently) {
  const std::string seed_b64 = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=";
  PutRecord("{\"extra\":[1,{}],\"v\":1,\"alg\":\"Ed25519\",\"seed\":\"" + seed_b64 +
            "\",\"device_id_at_creation\":\"" + std::string(kDevice) +
            "\",\"created_at\":\"yesterday\"}");
  auto loaded = DoLoad(kDevice, 0x44);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->result, LoadResult::kLoaded);
  EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x2a));
  EXPECT_EQ(loaded->key->CreatedAt(), std::chrono::system_clock::time_point{});
  EXPECT_EQ(Writes(), 0);
}

TEST_F(LoadTest, ParseErrorsNameTheirCause) {
  auto not_json = ParseRecord("nope");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().Text().starts_with("hostkey: record: json: "))
      << not_json.error().Text();
  auto unsupported = ParseRecord("{\"v\":2}");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Text(), "hostkey: unsupported record");
}

TEST_F(LoadTest, ReadFailuresLeaveTheStoredRecordAlone) {
  PutKey(0x11, kDevice);
  const std::string before = *Stored();
  const struct {
    const char* name;
    platform::KeyStatus status;
    std::string text;
    bool no_storage;
  } kCases[] = {
      {"locked keychain", platform::kKeyStatusInteractionNotAllowed,
       "hostkey: no key storage on this platform: keychain read needs user interaction "
       "(OSStatus -25308)",
       true},
      {"other status", platform::kKeyStatusIOError, "hostkey: keychain read: OSStatus -36", false},
      {"undecodable item", platform::kKeyStatusDecode, "hostkey: keychain read: OSStatus -26275",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    backend_->FailNext(Op::kRead, c.status);
    auto loaded = DoLoad(kDevice);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().Text(), c.text);
    EXPECT_EQ(Is(loaded.error(), ErrNoKeyStorage()), c.no_storage);
    EXPECT_EQ(Writes(), 0);
    EXPECT_EQ(Stored(), before);
  }
}

TEST_F(LoadTest, LosingTheCreateRaceLoadsTheWinner) {
  // Another process adds its record between our read and our add; it may
  // even name another device.
  backend_->SetBefore(Op::kAdd, [this] { PutKey(0x77, kOtherDevice); });
  auto loaded = DoLoad(kDevice);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->result, LoadResult::kLoaded);
  EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x77));
  EXPECT_EQ(loaded->key->DeviceID(), kOtherDevice);
}

TEST_F(LoadTest, LosingTheCreateRaceToAnUnreadableRecordFails) {
  backend_->SetBefore(Op::kAdd, [this] { PutRecord("junk"); });
  auto loaded = DoLoad(kDevice);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().Text().starts_with("hostkey: record: ")) << loaded.error().Text();
  EXPECT_EQ(Stored(), "junk");
}

TEST_F(LoadTest, WriteFailuresGiveNoKey) {
  backend_->FailNext(Op::kAdd, platform::kKeyStatusIOError);
  auto created = DoLoad(kDevice);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "hostkey: keychain add: OSStatus -36");

  PutRecord("junk");
  backend_->FailNext(Op::kUpdate, platform::kKeyStatusInteractionNotAllowed);
  auto replaced = DoLoad(kDevice);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Text(),
            "hostkey: no key storage on this platform: keychain update needs user interaction "
            "(OSStatus -25308)");
  EXPECT_EQ(Stored(), "junk");
}

TEST_F(LoadTest, ReplaceAddsAMissingItemAndReportsAFailedAddAsUpdate) {
  ASSERT_TRUE(store_->Replace("first").has_value());
  EXPECT_EQ(Stored(), "first");
  EXPECT_EQ(backend_->Calls(Op::kUpdate), 1);
  EXPECT_EQ(backend_->Calls(Op::kAdd), 1);
  ASSERT_TRUE(store_->Replace("second").has_value());
  EXPECT_EQ(Stored(), "second");
  EXPECT_EQ(backend_->Calls(Op::kAdd), 1);

  backend_->Erase(kService, "v1");
  backend_->FailNext(Op::kAdd, -34);
  auto failed = store_->Replace("third");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "hostkey: keychain update: OSStatus -34");
}

TEST_F(LoadTest, StoreMapsStatuses) {
  auto missing = store_->Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().SameAs(ErrNoKey()));
  ASSERT_TRUE(store_->Create("x").has_value());
  auto exists = store_->Create("y");
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().SameAs(ErrKeyExists()));
  ASSERT_TRUE(store_->Delete().has_value());
  auto gone = store_->Delete();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().SameAs(ErrNoKey()));
  backend_->FailNext(Op::kDelete, -25293);
  auto refused = store_->Delete();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "hostkey: keychain delete: OSStatus -25293");
}

TEST_F(LoadTest, EntropyFailuresWriteNothing) {
  const struct {
    const char* name;
    RandomFn random;
    std::string text;
  } kCases[] = {
      {"source error",
       [](std::span<std::uint8_t>) -> Result<std::size_t> { return Fail(Error::New("boom")); },
       "hostkey: entropy: boom"},
      {"nothing", [](std::span<std::uint8_t>) -> Result<std::size_t> { return 0; },
       "hostkey: entropy: EOF"},
      {"runs dry part way",
       [calls = 0](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
         if (calls++ > 0) return 0;
         return out.size() / 2;
       },
       "hostkey: entropy: unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each load gets a fresh copy of the source, state and all.
    auto created = Load(store_.get(), kDevice, FixedNow, RandomFn(c.random));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().Text(), c.text);
    PutRecord("junk");
    auto replaced = Load(store_.get(), kDevice, FixedNow, RandomFn(c.random));
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().Text(), c.text);
    EXPECT_EQ(Stored(), "junk");
    backend_->Erase(kService, "v1");
  }
  EXPECT_EQ(Writes(), 0);
  // A source that gives a few bytes per call is read until the seed is full.
  auto loaded = Load(store_.get(), kDevice, FixedNow, Repeating(0x2a, 5));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x2a));
}

TEST_F(LoadTest, NeedsAStoreAndADeviceID) {
  auto no_store = Load(nullptr, "");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_TRUE(no_store.error().SameAs(ErrNoKeyStorage()));  // the store is tested first
  auto no_device = Load(store_.get(), "");
  ASSERT_FALSE(no_device.has_value());
  EXPECT_TRUE(no_device.error().SameAs(ErrNoDeviceID()));
  EXPECT_TRUE(Rotate(nullptr, kDevice).error().SameAs(ErrNoKeyStorage()));
  EXPECT_TRUE(Rotate(store_.get(), "").error().SameAs(ErrNoDeviceID()));
  EXPECT_EQ(backend_->Calls(Op::kRead), 0);
}

// Two processes that both find an unusable record both replace it; the one
// that writes last wins. The first must not go on signing with a key that is
// no longer stored: it reads the record back and adopts the winner's key.
TEST_F(LoadTest, ReplacementAdoptsTheKeyThatStayedStored) {
  PutRecord("junk");
  backend_->SetAfter(Op::kUpdate, [this](platform::KeyStatus) { PutKey(0x99, kDevice); });
  auto loaded = DoLoad(kDevice, 0x33);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->key->Fingerprint(), FingerprintOfSeed(0x99));
  EXPECT_EQ(loaded->result, LoadResult::kLoaded);

  // The same for a rotation.
  auto rotated = Rotate(store_.get(), kDevice, FixedNow, Repeating(0x34));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ((*rotated)->Fingerprint(), FingerprintOfSeed(0x99));

  // Without a second writer our own key is what stayed.
  backend_->SetAfter(Op::kUpdate, {});
  auto own = Rotate(store_.get(), kDevice, FixedNow, Repeating(0x35));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)->Fingerprint(), FingerprintOfSeed(0x35));
}

TEST_F(LoadTest, ReplacementRefusesARecordThatChangedToAnotherDevice) {
  PutRecord("junk");
  backend_->SetAfter(Op::kUpdate, [this](platform::KeyStatus) { PutKey(0x99, kOtherDevice); });
  auto loaded = DoLoad(kDevice, 0x33);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "hostkey: the key record changed while it was being replaced");

  backend_->SetAfter(Op::kUpdate, [this](platform::KeyStatus) {
    backend_->FailNext(Op::kRead, platform::kKeyStatusIOError);
  });
  auto unread = DoLoad(kDevice, 0x33);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Text(), "hostkey: keychain read: OSStatus -36");
}

TEST_F(LoadTest, RotateReplacesWhateverIsStored) {
  ASSERT_TRUE(DoLoad(kDevice, 0x01).has_value());
  auto rotated = Rotate(store_.get(), kDevice, FixedNow, Repeating(0x02));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ((*rotated)->Fingerprint(), FingerprintOfSeed(0x02));
  auto again = DoLoad(kDevice, 0x03);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->result, LoadResult::kLoaded);
  EXPECT_EQ(again->key->Fingerprint(), FingerprintOfSeed(0x02));

  backend_->FailNext(Op::kUpdate, platform::kKeyStatusIOError);
  auto failed = Rotate(store_.get(), kDevice, FixedNow, Repeating(0x04));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "hostkey: keychain update: OSStatus -36");
}

TEST(LoadResultTest, Texts) {
  EXPECT_EQ(LoadResultText(LoadResult::kCreated), "created");
  EXPECT_EQ(LoadResultText(LoadResult::kLoaded), "loaded");
  EXPECT_EQ(LoadResultText(LoadResult::kReplacedUnreadable), "replaced_unreadable");
  EXPECT_EQ(LoadResultText(LoadResult::kReplacedClone), "replaced_clone");
  EXPECT_EQ(LoadResultText(LoadResult::kReplacedUnbound), "replaced_unbound");
}

TEST(KeychainErrorTest, InteractionWrapsNoStorage) {
  const Error locked = KeychainError("add", -25308);
  EXPECT_EQ(locked.Text(),
            "hostkey: no key storage on this platform: keychain add needs user interaction "
            "(OSStatus -25308)");
  EXPECT_TRUE(Is(locked, ErrNoKeyStorage()));
  const Error other = KeychainError("read", -25300);
  EXPECT_EQ(other.Text(), "hostkey: keychain read: OSStatus -25300");
  EXPECT_FALSE(Is(other, ErrNoKeyStorage()));
}

TEST(KeychainStoreTest, NeedsASignedIdentity) {
  auto backend = std::make_shared<FakeKeyStore>();
  auto unsigned_build = KeychainStore(HostKeyService(), false, backend);
  ASSERT_FALSE(unsigned_build.has_value());
  EXPECT_TRUE(unsigned_build.error().SameAs(ErrNoKeyStorage()));
  auto store = KeychainStore(HostKeyService(), true, backend);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->service(), "com.quorvane.host.hostkey");
  EXPECT_EQ((*store)->account(), "v1");
  EXPECT_EQ(LegacyOptInService(), "com.quorvane.host.ownerskip");
  EXPECT_TRUE(SignedIdentity());  // Linux has no code signing to check
}

TEST(DeleteLegacyUserOptInTest, RemovesOnlyTheLegacyItem) {
  auto backend = std::make_shared<FakeKeyStore>();
  EXPECT_TRUE(DeleteLegacyUserOptIn(true, backend).has_value());  // nothing there: success

  backend->Put(LegacyOptInService(), "v1", "opt-in");
  backend->Put(HostKeyService(), "v1", "host key");
  EXPECT_TRUE(DeleteLegacyUserOptIn(true, backend).has_value());
  EXPECT_FALSE(backend->Get(LegacyOptInService(), "v1").has_value());
  EXPECT_EQ(backend->Get(HostKeyService(), "v1"), "host key");

  backend->Put(LegacyOptInService(), "v1", "opt-in");
  backend->FailNext(Op::kDelete, platform::kKeyStatusIOError);
  auto failed = DeleteLegacyUserOptIn(true, backend);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "hostkey: keychain delete: OSStatus -36");

  const int deletes = backend->Calls(Op::kDelete);
  EXPECT_TRUE(DeleteLegacyUserOptIn(false, backend).has_value());
  EXPECT_EQ(backend->Calls(Op::kDelete), deletes);
  EXPECT_EQ(backend->Get(LegacyOptInService(), "v1"), "opt-in");
}

// The whole path on the Linux store: a private file that a second load finds.
TEST(FileBackedLoadTest, CreatesAPrivateRecordAndLoadsItBack) {
  auto temp = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(temp.has_value());
  const auto dir = temp->path() / "Zelmiranth" / "keystore";
  auto store = std::make_shared<KeychainItemStore>(std::make_shared<platform::FileKeyStore>(dir),
                                                   HostKeyService());
  auto created = Load(store.get(), kDevice);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->result, LoadResult::kCreated);
  auto loaded = Load(store.get(), kDevice);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->result, LoadResult::kLoaded);
  EXPECT_EQ(loaded->key->Fingerprint(), created->key->Fingerprint());

  struct stat st {};
  const auto file = dir / platform::FileKeyStore::ItemFileName(HostKeyService(), "v1");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qv::hostkey
