// The message reader fuzz entry point, built into the ordinary tests and fed
// a table of nasty messages; it aborts when a reader lets through what it
// must not.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/pqsession/messages_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::pqsession {
namespace {

std::string In(char field_bytes, std::string raw) { return std::string(1, field_bytes) + raw; }

TEST(MessagesFuzzTest, NastyMessagesPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      In(0, ""),
      In(1, "AA"),
      In(1, "AB"),  // unused trailing bits
      In(1, "A="),
      In(2, "AAA"),
      In(32, std::string(43, '_')),
      In(32, std::string(43, '+')),
      In(0, R"({"type":"pq_error","code":"pq_busy"})"),
      In(0, R"({"type":"pq_error","code":"pq_busy","code":"pq_timeout"})"),
      In(0, R"({"type":"pq_error","code":"pq_nope"})"),
      In(0, R"({"type":"pq_error","code":1})"),
      In(0, R"({"type":"pq_error","code":"pq_busy"} )"),
      In(0, R"({"type":"pq_error","code":"pq_busy"}{})"),
      In(0, R"({"type":"pq_error","code":"pq_busy","x":0})"),
      In(0, R"({"type":"pq_err\u006fr","code":"pq_busy"})"),
      In(0, "{\"type\":\"pq_error\",\"code\":\"pq_busy\0\"}"s),
      In(0, R"({"type":["pq_init"]})"),
      In(0, R"({"type":"pq_init","v":1,"suite":"xwing-hkdf256-aes256gcm","nonce":"","pk":""})"),
      In(0, R"({"type":"pq_fin","sig":null,"mac":{}})"),
      In(0, R"(["pq_fin"])"),
      In(0,
         "{\"type\":\"pq_error\",\"code\":\"pq_busy\",\"pad\":\"" + std::string(3100, 'x') + "\"}"),
      In(0, std::string(5000, '[')),
      In(0, "\xef\xbb\xbf{\"type\":\"pq_error\",\"code\":\"pq_busy\"}"),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 80));
    EXPECT_EQ(fuzz::FuzzMessages(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::pqsession
