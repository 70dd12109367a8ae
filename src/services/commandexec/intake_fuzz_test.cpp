// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash, hang or sanitizer report fails the test.
#include "services/commandexec/intake_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::commandexec {
namespace {

TEST(IntakeFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  const std::string sub = R"({"type":"command_submit","session_id":"sess-1","generation":1,)";
  const std::string kCases[] = {
      sub + R"("job_id":"job-00001","command":"echo hi"})",
      sub + R"("job_id":"job-00001","command":"echo hi"})" + "\xff" +
          R"({"type":"command_query","session_id":"sess-1","generation":1,"job_id":"job-00001"})",
      sub + R"("job_id":"job-00002","command":"\u0000"})",
      sub + R"("job_id":"job-00003","command":")" + std::string(9000, 'a') + "\"}",
      sub + R"("job_id":"job-00004","command":"x","generation":18446744073709551616})",
      sub + R"("job_id":"job-00005","command":"x","elevated":true,"elevation_grant":"g"})",
      sub + R"("job_id":"\ud800\udc00","command":"x"})",
      std::string(70000, '{'),
      "\xff\xff\xff",
      "null",
  };
  for (const std::string& c : kCases) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  }
}

}  // namespace
}  // namespace qv::commandexec
