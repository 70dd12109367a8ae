#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_temp_dir.h"
#include "platform/keystore/fake_keystore.h"
#include "platform/keystore/file_keystore.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kService = "com.example.host.hostkey";
constexpr std::string_view kAccount = "v1";

// ---- The contract, run against every implementation ------------------------

struct StoreUnderTest {
  std::unique_ptr<ScopedTempDir> temp;  // for the file store
  std::unique_ptr<KeyStore> store;
};

enum class StoreKind { kFile, kFake };

StoreUnderTest MakeFileStore() {
  auto temp = ScopedTempDir::Create(fs::temp_directory_path());
  EXPECT_TRUE(temp.has_value());
  StoreUnderTest s;
  s.temp = std::make_unique<ScopedTempDir>(std::move(*temp));
  // A folder that does not exist yet: the first write must make it.
  s.store = std::make_unique<FileKeyStore>(s.temp->path() / "cfg" / "keystore");
  return s;
}

StoreUnderTest MakeFakeStore() {
  StoreUnderTest s;
  s.store = std::make_unique<FakeKeyStore>();
  return s;
}

class KeyStoreContractTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    under_test_ = GetParam() == StoreKind::kFile ? MakeFileStore() : MakeFakeStore();
  }
  KeyStore& store() { return *under_test_.store; }

  StoreUnderTest under_test_;
};

TEST_P(KeyStoreContractTest, MissingItemIsNotFoundForReadUpdateAndDelete) {
  std::string data = "stale";
  EXPECT_EQ(store().Read(kService, kAccount, data), kKeyStatusItemNotFound);
  EXPECT_EQ(data, "");
  EXPECT_EQ(store().Update(kService, kAccount, "x"), kKeyStatusItemNotFound);
  // The failed update must not have created the item.
  EXPECT_EQ(store().Read(kService, kAccount, data), kKeyStatusItemNotFound);
  EXPECT_EQ(store().Delete(kService, kAccount), kKeyStatusItemNotFound);
}

TEST_P(KeyStoreContractTest, AddThenReadGivesTheBytesBack) {
  const std::string bytes("a\0b\n\xff{}", 7);
  ASSERT_EQ(store().Add(kService, kAccount, bytes), kKeyStatusOk);
  std::string data;
  ASSERT_EQ(store().Read(kService, kAccount, data), kKeyStatusOk);
  EXPECT_EQ(data, bytes);
}

TEST_P(KeyStoreContractTest, AddOverAnExistingItemIsADuplicateAndKeepsIt) {
  ASSERT_EQ(store().Add(kService, kAccount, "first"), kKeyStatusOk);
  EXPECT_EQ(store().Add(kService, kAccount, "second"), kKeyStatusDuplicateItem);
  std::string data;
  ASSERT_EQ(store().Read(kService, kAccount, data), kKeyStatusOk);
  EXPECT_EQ(data, "first");
}

TEST_P(KeyStoreContractTest, UpdateOverwritesAndDeleteRemoves) {
  ASSERT_EQ(store().Add(kService, kAccount, "first"), kKeyStatusOk);
  ASSERT_EQ(store().Update(kService, kAccount, "second"), kKeyStatusOk);
  std::string data;
  ASSERT_EQ(store().Read(kService, kAccount, data), kKeyStatusOk);
  EXPECT_EQ(data, "second");
  ASSERT_EQ(store().Delete(kService, kAccount), kKeyStatusOk);
  EXPECT_EQ(store().Read(kService, kAccount, data), kKeyStatusItemNotFound);
  EXPECT_EQ(store().Delete(kService, kAccount), kKeyStatusItemNotFound);
}

TEST_P(KeyStoreContractTest, ServiceAndAccountBothNameTheItem) {
  ASSERT_EQ(store().Add("svc", "v1", "a"), kKeyStatusOk);
  ASSERT_EQ(store().Add("svc", "v2", "b"), kKeyStatusOk);
  ASSERT_EQ(store().Add("svc2", "v1", "c"), kKeyStatusOk);
  // Concatenation must not make two names the same item.
  ASSERT_EQ(store().Add("sv", "cv1", "d"), kKeyStatusOk);
  const struct {
    std::string_view service, account, want;
  } kCases[] = {{"svc", "v1", "a"}, {"svc", "v2", "b"}, {"svc2", "v1", "c"}, {"sv", "cv1", "d"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.service) + "/" + std::string(c.account));
    std::string data;
    ASSERT_EQ(store().Read(c.service, c.account, data), kKeyStatusOk);
    EXPECT_EQ(data, c.want);
  }
  ASSERT_EQ(store().Delete("svc", "v1"), kKeyStatusOk);
  std::string data;
  EXPECT_EQ(store().Read("svc", "v2", data), kKeyStatusOk);
}

TEST_P(KeyStoreContractTest, OfConcurrentAddsExactlyOneWins) {
  constexpr int kWriters = 8;
  std::atomic<int> ok{0}, duplicate{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const KeyStatus s = store().Add(kService, kAccount, "writer " + std::to_string(i));
      (s == kKeyStatusOk ? ok : s == kKeyStatusDuplicateItem ? duplicate : other)++;
    });
  }
  go = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(duplicate.load(), kWriters - 1);
  EXPECT_EQ(other.load(), 0);
  std::string data;
  ASSERT_EQ(store().Read(kService, kAccount, data), kKeyStatusOk);
  EXPECT_TRUE(data.starts_with("writer ")) << data;
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyStoreContractTest,
                         ::testing::Values(StoreKind::kFile, StoreKind::kFake),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param == StoreKind::kFile ? std::string("File")
                                                                 : std::string("Fake");
                         });

// ---- The file store ---------------------------------------------------------

class FileKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto temp = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(temp.has_value());
    temp_ = std::make_unique<ScopedTempDir>(std::move(*temp));
    dir_ = temp_->path() / "Zelmiranth" / "keystore";
    store_ = std::make_unique<FileKeyStore>(dir_);
  }

  fs::path ItemPath(std::string_view service, std::string_view account) const {
    return dir_ / FileKeyStore::ItemFileName(service, account);
  }

  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static void WriteFile(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  std::unique_ptr<ScopedTempDir> temp_;
  fs::path dir_;
  std::unique_ptr<FileKeyStore> store_;
};

TEST_F(FileKeyStoreTest, ItemsArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const KeyStatus added = store_->Add(kService, kAccount, "secret");
  const KeyStatus updated = store_->Update(kService, kAccount, "secret 2");
  ::umask(old);
  ASSERT_EQ(added, kKeyStatusOk);
  ASSERT_EQ(updated, kKeyStatusOk);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(dir_.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(ItemPath(kService, kAccount)), 0600u);
  // No temporary is left beside the item.
  EXPECT_EQ(Entries(), std::vector<std::string>{FileKeyStore::ItemFileName(kService, kAccount)});
}

TEST_F(FileKeyStoreTest, NamesAreHexSoOutsideTextNeverBecomesAPath) {
  EXPECT_EQ(FileKeyStore::ItemFileName("a/b", "v1"), "item-612f62-7631");
  EXPECT_EQ(FileKeyStore::ItemFileName("", ""), "item--");
  const std::string hostile = "../../escape";
  ASSERT_EQ(store_->Add(hostile, "../x", "data"), kKeyStatusOk);
  EXPECT_FALSE(fs::exists(temp_->path() / "escape"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x"));
  EXPECT_EQ(Entries().size(), 1u);
  EXPECT_EQ(ReadFile(ItemPath(hostile, "../x")), "data");
}

TEST_F(FileKeyStoreTest, NamesTooLongForAFileAreRefused) {
  const std::string long_service(120, 's');
  EXPECT_EQ(FileKeyStore::ItemFileName(long_service, "v1"), "");
  std::string data;
  EXPECT_EQ(store_->Read(long_service, "v1", data), kKeyStatusParam);
  EXPECT_EQ(store_->Add(long_service, "v1", "x"), kKeyStatusParam);
  EXPECT_EQ(store_->Update(long_service, "v1", "x"), kKeyStatusParam);
  EXPECT_EQ(store_->Delete(long_service, "v1"), kKeyStatusParam);
}

TEST_F(FileKeyStoreTest, OversizedItemsAreRefusedBothWays) {
  const std::string big(kMaxKeyItemBytes + 1, 'x');
  EXPECT_EQ(store_->Add(kService, kAccount, big), kKeyStatusParam);
  ASSERT_EQ(store_->Add(kService, kAccount, std::string(kMaxKeyItemBytes, 'y')), kKeyStatusOk);
  EXPECT_EQ(store_->Update(kService, kAccount, big), kKeyStatusParam);
  // Grown behind the store's back: reading refuses rather than loading it,
  // and the file is left as it is.
  WriteFile(ItemPath(kService, kAccount), big);
  std::string data;
  EXPECT_EQ(store_->Read(kService, kAccount, data), kKeyStatusDecode);
  EXPECT_EQ(data, "");
  EXPECT_EQ(ReadFile(ItemPath(kService, kAccount)).size(), big.size());
}

TEST_F(FileKeyStoreTest, SymlinkedItemIsNeitherReadNorWrittenThrough) {
  ASSERT_EQ(store_->Add("other", kAccount, "placeholder"), kKeyStatusOk);
  const fs::path victim = temp_->path() / "victim";
  WriteFile(victim, "victim bytes");
  fs::create_symlink(victim, ItemPath(kService, kAccount));

  std::string data;
  EXPECT_EQ(store_->Read(kService, kAccount, data), kKeyStatusIOError);
  EXPECT_EQ(store_->Add(kService, kAccount, "new"), kKeyStatusDuplicateItem);
  // An update replaces the link itself.
  ASSERT_EQ(store_->Update(kService, kAccount, "new"), kKeyStatusOk);
  EXPECT_EQ(ReadFile(victim), "victim bytes");
  EXPECT_FALSE(fs::is_symlink(ItemPath(kService, kAccount)));
  ASSERT_EQ(store_->Read(kService, kAccount, data), kKeyStatusOk);
  EXPECT_EQ(data, "new");
}

TEST_F(FileKeyStoreTest, SymlinkedFolderIsRefused) {
  const fs::path elsewhere = temp_->path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir_.parent_path());
  fs::create_directory_symlink(elsewhere, dir_);
  WriteFile(elsewhere / FileKeyStore::ItemFileName(kService, kAccount), "planted");

  std::string data;
  EXPECT_EQ(store_->Read(kService, kAccount, data), kKeyStatusIOError);
  EXPECT_EQ(store_->Add("new", kAccount, "x"), kKeyStatusIOError);
  EXPECT_EQ(store_->Update(kService, kAccount, "x"), kKeyStatusIOError);
  EXPECT_EQ(store_->Delete(kService, kAccount), kKeyStatusIOError);
  EXPECT_EQ(ReadFile(elsewhere / FileKeyStore::ItemFileName(kService, kAccount)), "planted");
}

TEST_F(FileKeyStoreTest, FifoInPlaceOfAnItemDoesNotHangARead) {
  ASSERT_EQ(store_->Add("other", kAccount, "placeholder"), kKeyStatusOk);
  ASSERT_EQ(::mkfifo(ItemPath(kService, kAccount).c_str(), 0600), 0);
  std::string data;
  EXPECT_EQ(store_->Read(kService, kAccount, data), kKeyStatusIOError);
}

TEST(UserKeyStoreDirTest, LivesInTheProgramFolderOfTheConfigFolder) {
  auto dir = UserKeyStoreDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_EQ(dir->filename(), "keystore");
  EXPECT_EQ(dir->parent_path().filename(), "Zelmiranth");
}

// ---- The fake's injection ---------------------------------------------------

TEST(FakeKeyStoreTest, InjectedStatusesOverrideTheItems) {
  FakeKeyStore store;
  store.Put(kService, kAccount, "kept");
  store.FailNext(FakeKeyStore::Op::kRead, kKeyStatusInteractionNotAllowed);
  std::string data;
  EXPECT_EQ(store.Read(kService, kAccount, data), kKeyStatusInteractionNotAllowed);
  EXPECT_EQ(data, "");
  EXPECT_EQ(store.Read(kService, kAccount, data), kKeyStatusOk);  // only once
  EXPECT_EQ(data, "kept");

  store.SetStatus(FakeKeyStore::Op::kUpdate, kKeyStatusIOError);
  EXPECT_EQ(store.Update(kService, kAccount, "x"), kKeyStatusIOError);
  EXPECT_EQ(store.Update(kService, kAccount, "x"), kKeyStatusIOError);
  EXPECT_EQ(store.Get(kService, kAccount), "kept");
  store.SetStatus(FakeKeyStore::Op::kUpdate, kKeyStatusOk);
  EXPECT_EQ(store.Update(kService, kAccount, "x"), kKeyStatusOk);
  EXPECT_EQ(store.Get(kService, kAccount), "x");
  EXPECT_EQ(store.Calls(FakeKeyStore::Op::kUpdate), 3);
  EXPECT_EQ(store.Calls(FakeKeyStore::Op::kRead), 2);
}

TEST(FakeKeyStoreTest, HooksRunAroundTheOperation) {
  FakeKeyStore store;
  std::vector<std::string> seen;
  store.SetBefore(FakeKeyStore::Op::kAdd, [&] { seen.push_back("before"); });
  store.SetAfter(FakeKeyStore::Op::kAdd, [&](KeyStatus s) {
    seen.push_back("after " + std::to_string(s));
    // A second writer slipping in right after: the hook may use the store.
    store.Put(kService, kAccount, "theirs");
  });
  EXPECT_EQ(store.Add(kService, kAccount, "ours"), kKeyStatusOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "after 0"}));
  EXPECT_EQ(store.Get(kService, kAccount), "theirs");
}

}  // namespace
}  // namespace qv::platform
