// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash, hang or sanitizer report fails the test.
#include "webrtc/control_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace qv::webrtc {
namespace {

std::string In(char which, std::string body) { return std::string(1, which) + body; }

TEST(ControlFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  auto quiet = log::SetOutput([](std::string_view) {});
  const std::string kCases[] = {
      In(0, R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"1"})"),
      In(0, R"({"type":"mouse_down","button":1e308,"x":-1e308,"y":"x","s":1e300})"),
      In(0, R"({"type":"text_input","job_id":")" + std::string(5000, 'a') + R"("})"),
      In(0, R"({"type":"buffer_feedback","buffer_ms":9e18})"),
      In(0, R"({"type":"packet_stats","packets_received":-9e18})"),
      In(0, std::string(100000, '[')),
      In(0, R"({"type":"text_input","job_id":"j","text":"\ud800\udc00\ud8)" +
                std::string(200000, '\\') + R"("})"),
      In(1, R"({"t":"mm","desktop_incarnation":"1","m":1e20,"s":4294967296})"),
      In(1, R"({"t":"ms","desktop_incarnation":"18446744073709551616","dx":1e400})"),
      In(2, R"({"type":"pq_init","v":1,"suite":"xwing-hkdf256-aes256gcm","nonce":"","pk":""})"),
      In(2, R"({"type":"pq_error","code":"pq_bad_mac"})"),
      In(2, std::string(3073, 'x')),
      In(2, "\x00\x01"),
      In(3, std::string(300000, 'r')),
      In(3, std::string(70, '\xff')),
      In(3,
         "abc\xff"
         "def\xff"
         "ghi"),
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
  log::SetOutput(quiet);
}

}  // namespace
}  // namespace qv::webrtc
