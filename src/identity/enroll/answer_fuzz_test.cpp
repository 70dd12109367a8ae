// The enrollment-answer fuzz entry point, built into the ordinary tests and
// fed a table of answers; it aborts when a decoder fails in a way its
// callers do not expect or a refusal loses its status.
#define QV_FUZZ_NO_ENTRY_POINT
#include "identity/enroll/answer_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::enroll {
namespace {

// Status index (see kStatuses) and service bit, then the body.
std::string In(int index, std::string_view body, bool self_hosted = false) {
  return std::string(1, static_cast<char>(index | (self_hosted ? 0x10 : 0))) + std::string(body);
}

TEST(AnswerFuzzTest, NastyAnswersPassTheEntryPoint) {
  using namespace std::string_literals;
  const std::string kCases[] = {
      "",
      In(0, ""),
      In(0, "null"),
      In(0, "[]"),
      In(0, "5"),
      In(0, "{}"),
      In(0, "{\"enroll_id\":\"E1\"}\0"s),
      In(0, R"({"enroll_id":"E1","browser_url":"https://app.quorvane.com/enroll/E1"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"https://APP.quorvane.com/enroll/E1"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"https://app.quorvane.com/enroll/E1#f"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"https://u@app.quorvane.com/enroll/E1"})"),
      In(0, R"({"enroll_id":"","browser_url":"https://app.quorvane.com/enroll/"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"javascript:alert(1)//enroll/E1"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"https://evil.example/enroll/E1"})"),
      In(0, R"({"enroll_id":"E1","browser_url":"https://evil.example/enroll/E1"})", true),
      In(0, R"({"enroll_id":"E1","browser_url":"//evil.example/enroll/E1"})", true),
      In(0, R"({"enroll_id":"E1","browser_url":"https://h/enroll/E1","expires_in":1e400})", true),
      In(0, R"({"enroll_id":"E1","browser_url":"https://h/enroll/E1","expires_in":-1})", true),
      In(0, R"({"owner_id":"o","owner_label":"l","owner_since":"2026-13-01T00:00:00Z"})"),
      In(0, R"({"owner_id":"o","owner_label":"l","scam_warning":"yes"})"),
      In(1, R"({"computer_id":null,"link_signature":7})"),
      In(3, "not json"),
      In(4, R"({"code":"x"})"),
      In(5, ""),
      In(6, R"({"code":"enroll.clockSkew","params":[1]})"),
      In(7, R"({"code":"a","params":{"k":"v","n":1,"o":{}}})"),
      In(9, "{\"code\":\"\xff\"}"),
      In(11, R"({"code":"enroll.recentSession","params":{"minutes":"5"}})"),
      In(13, "{}"),
      In(14, "{}"),
      In(15, "{}"),
      In(0, "{\"pad\":\"" + std::string(70000, 'x') + "\"}"),
  };
  for (const auto& in : kCases) {
    SCOPED_TRACE(in.substr(0, 120));
    EXPECT_EQ(fuzz::FuzzAnswer(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
  }
}

}  // namespace
}  // namespace qv::enroll
