#include "webrtc/quality_request_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::webrtc {
namespace {

TEST(QualityRequestLogTest, FieldsAreCleanedAndBounded) {
  const std::string cut = "...(truncated)";
  const std::string z2047(2047, 'z');
  const struct {
    const char* name;
    json::Value value;  // the member "f"; discarded: absent
    std::string want;
  } kCases[] = {
      {"control characters and DEL dropped", "x\x01\ny\x7f\tz", "xyz"},
      {"a number in its text form", 12, "12"},
      {"a boolean", true, "true"},
      {"an object as JSON text", json::Value::parse(R"({"k":"v"})"), R"({"k":"v"})"},
      {"null", nullptr, ""},
      {"absent", json::Value(json::Value::value_t::discarded), ""},
      {"just under the bound", z2047, z2047},
      {"reaching the bound", z2047 + "z", z2047 + "z" + cut},
      {"past the bound", std::string(3000, 'z'), std::string(2048, 'z') + cut},
      {"a character across the bound is kept whole", z2047 + "\xC3\xA9zz",
       z2047 + "\xC3\xA9" + cut},
      {"an invalid byte reads as U+FFFD",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a control character past the bound is not counted", z2047 + "\n\n", z2047},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Value msg = json::Value::object();
    if (!c.value.is_discarded()) msg["f"] = c.value;
    EXPECT_EQ(BoundedQualityRequestField(msg, "f"), c.want);
  }
}

}  // namespace
}  // namespace qv::webrtc
