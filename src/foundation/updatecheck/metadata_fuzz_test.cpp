// The update-metadata fuzz entry point, built into the ordinary tests and
// fed a table of answers; it aborts when an update is offered that is not
// newer or not at the official path on the service's origin, or a refusal is
// not one of the check's own.
#define QV_FUZZ_NO_ENTRY_POINT
#include "foundation/updatecheck/metadata_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::buildinfo {
namespace {

std::string Mac(std::string_view build_id, std::string_view built_at, std::string_view path) {
  return "\x10"
         R"({"id":"macos-universal","kind":"portable-host","platform":"darwin",)"
         R"("arch":"universal","build_id":")" +
         std::string(build_id) + R"(","built_at":")" + std::string(built_at) +
         R"(","file_name":"Zelmiranth-mac.dmg","size_bytes":1,"sha256":")" + std::string(64, 'f') +
         R"(","download_path":")" + std::string(path) + "\"}";
}

TEST(MetadataFuzzTest, NastyMetadataPassesTheEntryPoint) {
  using namespace std::string_literals;
  const std::string file = "/api/downloads/file/macos-universal/";
  const std::string kCases[] = {
      "",
      "\x00"s,
      "\x00null"s,
      "\x00[]"s,
      "\x00{\"size_bytes\":9223372036854775808}"s,
      "\x00{\"size_bytes\":-1}"s,
      Mac("20261212T080000Z", "2026-12-12T08:00:00Z", file + "20261212T080000Z"),
      Mac("20261211T111005Z", "2026-12-11T11:10:05.001Z", file + "20261211T111005Z"),
      Mac("20261211T111005Z", "2026-12-11T11:10:05Z", file + "20261211T111005Z"),
      Mac("20261211T111004Z", "2026-12-11T11:10:04.999Z", file + "20261211T111004Z"),
      Mac("20261212T080000Z", "2026-12-12T09:00:00+01:00", file + "20261212T080000Z"),
      Mac("20261212T080000Z", "2026-12-12T08:00:00Z", file + "20261212T080000Z/"),
      Mac("20261212T080000Z", "2026-12-12T08:00:00Z", file + "20261212t080000z"),
      Mac("99991231T235959Z", "9999-12-31T23:59:59Z", file + "99991231T235959Z"),
      Mac("20261312T080000Z", "2026-13-12T08:00:00Z", file + "20261312T080000Z"),
      Mac("20260229T080000Z", "2026-02-29T08:00:00Z", file + "20260229T080000Z"),
      Mac("20261212T080000Z\n", "2026-12-12T08:00:00Z", file + "20261212T080000Z\n"),
      Mac("20261212T080000Z", "2026-12-12T08:00:00Z", "//evil.example" + file),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 160));
    EXPECT_EQ(fuzz::FuzzMetadata(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::buildinfo
