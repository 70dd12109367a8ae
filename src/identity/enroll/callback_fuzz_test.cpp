// The callback fuzz entry point, built into the ordinary tests and fed a
// table of nasty requests; it aborts when an answer or a hand-over is not
// what the request allows.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/enroll/callback_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::enroll {
namespace {

const std::string kCode(43, 'A');
const std::string kFp(43, 'B');
const std::string kNonce(22, 'C');

std::string Get(std::string target, std::string host = "127.0.0.1:41234") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(CallbackFuzzTest, NastyRequestsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string s = "s=" + std::string(fuzz::kState);
  const std::string kCases[] = {
      "",
      "\r\n\r\n",
      "\n\n",
      "GET / HTTP/1.1\n\n",
      "GET /enrolled HTTP/1.0\r\n\r\n",
      "GET /enrolled HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
      "GET /enrolled HTTP/1.1\r\n Host: 127.0.0.1:41234\r\n\r\n",
      "GET  /enrolled HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n\r\n",
      "G\x01T /enrolled HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n\r\n",
      "GET /enrolled\x7f HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n\r\n",
      "GET /enrolled HTTP/1.1\r\nHost:\t127.0.0.1:41234\t\r\n\r\n",
      "GET /enrolled HTTP/1.1\r\nHOST: 127.0.0.1:41234\n\r\n",
      "GET /enrolled HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n\r\ntrailing body",
      "GET /enrolled HTTP/1.1\r\nHost: 127.0.0.1:41234\0\r\n\r\n"s,
      Get("/enrolled?" + s),
      Get("/enrolled?" + s + "&error=cancelled"),
      Get("/enrolled?" + s + "&error=cancelled", "127.0.0.1:41235"),
      Get("/enrolled?" + s + "&error=cancel%6Ced&code=" + kCode),
      Get("/enrolled?" + s + "&code=" + kCode),
      Get("/enrolled?" + s + "&code=" + kCode + "&code=other"),
      Get("/enrolled?code=" + kCode + "&" + s + "&s=other"),
      Get("/enrolled?s=other&" + s + "&code=" + kCode),
      Get("/enrolled?" + s + ";x=1&code=" + kCode),
      Get("/enrolled?" + s + "&code=" + kCode.substr(1) + "%41"),
      Get("/enrolled?" + s + "&code=" + kCode.substr(1) + "+"),
      Get("/enrolled?" + s + "&code=" + kCode + "&jf=" + kFp + "&js=1&jh=" + kFp + "&jn=" + kNonce),
      Get("/enrolled?" + s + "&code=" + kCode + "&jf=" + kFp + "&js=01&jh=" + kFp +
          "&jn=" + kNonce),
      Get("/enrolled?" + s + "&code=" + kCode + "&js=9007199254740992"),
      Get("/enrolled?%73=" + std::string(fuzz::kState) + "&code=" + kCode),
      Get("/enrolled?" + s + "%&code=" + kCode),
      Get("/enrolled?" + s + "&code=" + kCode + "%"),
      Get("/enrolled/?" + s + "&code=" + kCode),
      Get("/enrolled#x?" + s + "&code=" + kCode),
      Get("/enrolled?" + s + "&code=" + kCode, "127.0.0.1:41234 "),
      Get("/enrolled?" + s + "&code=" + kCode, "localhost:41234"),
      "POST /enrolled?" + s + "&code=" + kCode + " HTTP/1.1\r\nHost: 127.0.0.1:41234\r\n\r\n",
      std::string(20000, 'G'),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzCallback(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::enroll
