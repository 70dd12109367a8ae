// The state-file fuzz entry point, built into the ordinary tests and fed a
// table of files the reader must take or refuse; it aborts when a decoded
// state does not survive being written and read again.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/enroll/state_file_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::enroll {
namespace {

std::string Repeat(std::string_view part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

TEST(StateFileFuzzTest, NastyFilesPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      "null",
      "{}",
      R"({"v":1})",
      R"({"v":1.0})",
      R"({"v":1e0})",
      R"({"v":1,"v":2})",
      R"({"v":1,"pending":null})",
      R"({"v":1,"pending":[]})",
      R"({"v":1,"pending":[null]})",
      R"({"v":1,"pending":[{"ts":9223372036854775807}]})",
      R"({"v":1,"pending":[{"ts":9223372036854775808}]})",
      R"({"v":1,"enrollment":null,"owner_change":null,"linked_owner_checked":null})",
      R"({"v":1,"enrollment":{},"bind_offer":{},"linked_owner":{}})",
      R"({"v":1,"bind_offer":{"origin":"\u003c\u0026\u003e","computer_id":"\ud83d\ude00"}})",
      R"({"v":1,"bind_offer":{"origin":"\ud800"}})",
      "{\"v\":1,\"bind_offer\":{\"origin\":\"a\\u0000b\"}}",
      "{\"v\":1,\"bind_offer\":{\"origin\":\"\xff\"}}",
      "{\"v\":1}\0"s,
      R"({"v":1,"linked_owner_checked":false,"enrollment":{"owner_epoch":0}})",
      // Content the writer makes longer than the reader takes.
      R"({"v":1,"pending":[)" + Repeat("{},", 1400) + "{}]}",
      R"({"v":1,"bind_offer":{"origin":")" + std::string(12000, '<') + "\"}}",
      std::string(70000, ' ') + R"({"v":1})",
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzStateFile(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::enroll
