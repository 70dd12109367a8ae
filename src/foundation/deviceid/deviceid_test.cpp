#include "foundation/deviceid/deviceid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/scoped_temp_dir.h"

namespace qv::deviceid {
namespace {

namespace fs = std::filesystem;

// Expected values from Python:
//   hashlib.sha256(b"quorvane-device-id-v1\x00" + id.encode()).hexdigest()[:32]
constexpr std::string_view kUuid = "4c4c4544-0042-3510-8051-b7c04f565931";
constexpr std::string_view kUuidId = "c402f87d36aca7f660b258b3ff421468";
constexpr std::string_view kMachineId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kMachineIdId = "8c3f5e2bc37d7215bc6df2ecdc95b279";
constexpr std::string_view kBracedXId = "ea197cf241ac4cbaa18e2b3ad26c3da3";  // of "{x}"

TEST(DeriveTest, KnownAnswers) {
  EXPECT_EQ(Derive(kUuid), kUuidId);
  EXPECT_EQ(Derive(kMachineId), kMachineIdId);
  EXPECT_EQ(Derive("x"), "df1a69da93245a55402fb734d49fe021");
}

TEST(DeriveTest, NormalisesBeforeHashing) {
  const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"upper case", "4C4C4544-0042-3510-8051-B7C04F565931", kUuidId},
      {"braces", "{4c4c4544-0042-3510-8051-b7c04f565931}", kUuidId},
      {"blanks around braces and inside them", " \t{ 4C4C4544-0042-3510-8051-B7C04F565931 }\n",
       kUuidId},
      {"trailing newline of a file", "0123456789abcdef0123456789abcdef\n", kMachineIdId},
      {"x in braces", "{x}", "df1a69da93245a55402fb734d49fe021"},
      {"only one brace pair is dropped", "{{x}}", kBracedXId},
      {"empty", "", ""},
      {"blanks only", " \t\r\n", ""},
      {"braces only", "{}", ""},
      {"braces around blanks", " { } ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Derive(c.in), c.want);
  }
}

TEST(DeriveTest, AlwaysLowerHexOf32) {
  for (std::string_view in : {"a", "some long platform identifier text", "\xff\xfe"}) {
    std::string got = Derive(in);
    ASSERT_EQ(got.size(), 32u) << in;
    for (char c : got) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << got;
  }
}

TEST(GetTest, ReaderFailureGivesEmpty) {
  EXPECT_EQ(Get([] { return Result<std::string>(std::string(kUuid)); }), kUuidId);
  EXPECT_EQ(Get([]() -> Result<std::string> { return Fail(Error::New("unavailable")); }), "");
  EXPECT_EQ(Get(PlatformReader()), "");
  EXPECT_EQ(Get([] { return Result<std::string>(std::string("  ")); }), "");
}

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(dir.has_value()) << dir.error().Text();
    dir_.emplace(std::move(*dir));
  }
  fs::path Write(std::string_view text) const {
    fs::path p = dir_->path() / "machine-id";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  std::optional<ScopedTempDir> dir_;
};

TEST_F(MachineIdTest, FileContents) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // nullopt: not a machine id
  } kCases[] = {
      {"as systemd writes it", std::string(kMachineId) + "\n", std::string(kMachineId)},
      {"without newline", std::string(kMachineId), std::string(kMachineId)},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF\n", "0123456789ABCDEF0123456789ABCDEF"},
      {"blanks around", "  " + std::string(kMachineId) + " \r\n", std::string(kMachineId)},
      {"first boot", "uninitialized\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"31 digits", std::string(kMachineId.substr(1)) + "\n", std::nullopt},
      {"33 digits", std::string(kMachineId) + "0\n", std::nullopt},
      {"not hex", "0123456789abcdef0123456789abcdeg\n", std::nullopt},
      {"uuid with dashes", "01234567-89ab-cdef-0123-456789abcdef\n", std::nullopt},
      {"two ids", std::string(kMachineId) + "\n" + std::string(kMachineId) + "\n", std::nullopt},
      {"blank inside", "0123456789abcdef 123456789abcdef0\n", std::nullopt},
      {"all zero", std::string(32, '0') + "\n", std::nullopt},
      {"nul bytes", std::string(33, '\0'), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadMachineId(Write(c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().Text());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrNotMachineId())) << got.error().Text();
    }
  }
}

TEST_F(MachineIdTest, UnreadableOrOversizedFile) {
  Result<std::string> missing = ReadMachineId(dir_->path() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(Is(missing.error(), ErrNotMachineId()));

  EXPECT_FALSE(ReadMachineId(dir_->path()).has_value());  // a folder

  fs::path big = Write(std::string(kMaxMachineIdBytes + 1, 'a'));
  Result<std::string> too_big = ReadMachineId(big);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(Is(too_big.error(), ErrTooLarge())) << too_big.error().Text();
}

TEST_F(MachineIdTest, GetThroughTheFile) {
  fs::path p = Write("0123456789ABCDEF0123456789ABCDEF\n");
  // The platform id is case-folded before hashing, so the file's case does
  // not change the identifier.
  EXPECT_EQ(Get(MachineIdReader(p)), kMachineIdId);
  EXPECT_EQ(Get(MachineIdReader(dir_->path() / "absent")), "");
  EXPECT_EQ(Get(MachineIdReader(Write("uninitialized\n"))), "");
}

TEST(SystemDeviceIdTest, EmptyOrThirtyTwoHex) {
  // Containers may lack /etc/machine-id; either answer is a valid one.
  std::string id = Get();
  if (!id.empty()) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id, Get()) << "the identifier must be stable";
  }
}

}  // namespace
}  // namespace qv::deviceid
