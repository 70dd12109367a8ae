// The responder fuzz entry point, built into the ordinary tests and fed a
// table of nasty handshake messages in each of its cases; it aborts when a
// refusal leaves the vocabulary, a fuzzed "pq_fin" finishes a handshake or a
// late message disturbs the live session.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/pqsession/responder_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::pqsession {
namespace {

TEST(ResponderFuzzTest, NastyMessagesPassTheEntryPointInEveryCase) {
  fuzz::Live& live = fuzz::TheLive();
  testing::Browser other;
  const std::string fin_of_live = live.browser.Fin(live.op);
  const std::string kMessages[] = {
      "",
      "{}",
      live.init,
      live.init + " ",
      fin_of_live,
      testing::Browser::FinWith(std::string(64, '\0'), std::string(32, '\0')),
      R"({"type":"pq_fin","sig":"","mac":""})",
      R"({"type":"pq_init","v":2,"suite":"xwing-hkdf256-aes256gcm","nonce":"","pk":""})",
      R"({"type":"pq_init","v":1,"suite":"other","nonce":"","pk":""})",
      R"({"type":"pq_error","code":"pq_busy"})",
      other.Init(),
      std::string(4000, ' '),
  };
  for (uint8_t which = 0; which < 4; ++which) {
    for (const auto& msg : kMessages) {
      SCOPED_TRACE(std::to_string(which) + " " + msg.substr(0, 60));
      const std::string in = std::string(1, static_cast<char>(which)) + msg;
      EXPECT_EQ(fuzz::FuzzResponder(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
    }
  }
  EXPECT_TRUE(live.Works());
}

}  // namespace
}  // namespace qv::pqsession
