// The host-key record fuzz entry point, built into the ordinary tests and
// fed a table of stored items; it aborts when the reader's verdict and what
// the start-up load does with the item disagree.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/hostkey/record_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::hostkey {
namespace {

TEST(RecordFuzzTest, NastyRecordsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string seed = "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=";
  const std::string head = R"({"v":1,"alg":"Ed25519","seed":")" + seed + "\"";
  const std::string device = R"(,"device_id_at_creation":"0123456789abcdef0123456789abcdef")";
  const std::string kCases[] = {
      "",
      "null",
      "[]",
      "{}",
      head + device + "}",
      head + device + R"(,"created_at":"2026-03-01T09:30:00Z"})",
      head + device + R"(,"created_at":"2026-02-30T25:61:61Z"})",
      head + device + R"(,"created_at":7})",
      head + device + R"(,"device_id_at_creation":"other"})",
      head + R"(,"device_id_at_creation":""})",
      head + R"(,"device_id_at_creation":null})",
      head + "}",
      head + device + "}\0"s,
      head + device + "} trailing",
      R"({"v":1,"alg":"Ed25519","seed":null})" + device,
      R"({"v":1,"alg":"Ed25519","seed":""})",
      R"({"v":1,"alg":"Ed25519","seed":"KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKg=="})",
      R"({"v":1,"alg":"Ed25519","seed":"KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKioq"})",
      R"({"v":1,"alg":"Ed25519","seed":"Ki oqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio="})",
      R"({"v":1.5,"alg":"Ed25519","seed":")" + seed + "\"}",
      R"({"v":4294967297,"alg":"Ed25519","seed":")" + seed + "\"}",
      R"({"v":1,"alg":"Ed25519\u0000","seed":")" + seed + "\"}",
      head + device + R"(,"pad":")" + std::string(5000, 'x') + "\"}",
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzRecord(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::hostkey
