// The upload-redirect fuzz entry point, built into the ordinary tests and
// fed a table of response heads; it aborts when a redirect is followed off
// the origin or past the chain's length, with the wrong method, or refused
// for a reason of no one's.
#define QV_FUZZ_NO_ENTRY_POINT
#include "foundation/diagupload/redirect_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::diagupload {
namespace {

// Status index (see kStatuses), chain byte, then the head.
std::string In(int status_index, int chain, std::string_view head) {
  return std::string{static_cast<char>(status_index), static_cast<char>(chain)} + std::string(head);
}

TEST(RedirectFuzzTest, NastyHeadsPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      "\x06"s,
      In(6, 0, ""),
      In(6, 0, "Location: https://diag.quorvane.com/x"),
      In(6, 0, "Location: https://diag.quorvane.com/x\r\n"),
      In(6, 9, "Location: https://diag.quorvane.com/x\r\n"),
      In(6, 0x80, "LOCATION:\thttps://diag.quorvane.com/x \t\r\n"),
      In(4, 0, "Location: /x\r\nLocation: https://evil.example/\r\n"),
      In(4, 0, "Location: https://evil.example/\r\nLocation: /x\r\n"),
      In(7, 0, "Location: https://diag.quorvane.com/x\r\nHTTP/1.1 308 again\r\n"),
      In(7, 0, "Location: https://diag.quorvane.com.evil.example/\r\n"),
      In(7, 0, "Location: https://diag.quorvane.com@evil.example/\r\n"),
      In(7, 0, "Location: https://evil.example\\@diag.quorvane.com/\r\n"),
      In(7, 0, "Location: HTTPS://DIAG.QUORVANE.COM/x\r\n"),
      In(7, 0, "Location: http://diag.quorvane.com/x\r\n"),
      In(7, 0, "Location: https://diag.quorvane.com:443/x\r\n"),
      In(7, 0, "Location: https:/x\r\n"),
      In(7, 0, "Location: ftp://diag.quorvane.com/x\r\n"),
      In(7, 0, "Location: javascript:alert(1)\r\n"),
      In(7, 0, "Location: https://[::1/x\r\n"),
      In(7, 0, "Location: https://diag.quorvane.com/\x00x\r\n"s),
      In(7, 0, "Location: https://diag.quorvane.com/\r\x00\r\n"s),
      In(7, 0, "Location: \xff\xfe\r\n"),
      In(7, 0, "Location: ../../..\r\n"),
      In(7, 0, "Location: ?q\r\n"),
      In(7, 0, "Location: #f\r\n"),
      In(8, 0, "Location: /x\r\n"),
      In(9, 0, "Location: /x\r\n"),
      In(0, 0, "Location: /x\r\n"),
      In(12, 0, "Location: /x\r\n"),
      In(6, 0, "Location:" + std::string(9000, ' ') + "/x\r\n"),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzRedirect(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::diagupload
