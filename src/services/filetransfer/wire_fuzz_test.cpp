// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash, hang or sanitizer report fails the test.
#include "services/filetransfer/wire_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

namespace qv::filetransfer {
namespace {

std::string In(char which, std::string body) { return std::string(1, which) + body; }

TEST(WireFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  const std::string env = R"("session_id":"fuzz","generation":1)";
  const std::string kCases[] = {
      In(0,
         R"({"type":"upload_request","size":-9223372036854775808,"offset":9223372036854775807})"),
      In(0, R"({"type":"x","generation":18446744073709551616})"),
      In(0, R"({"entries":[{"name":1}],"roots":{}})"),
      In(0, R"({"relative_parts":[null,"a"],"skipped":[1]})"),
      In(0, std::string(300000, '[')),
      In(0, "{\"name\":\"\xff\xfe\"}"),
      In(1, "{" + env + R"(,"type":"fs_download","request_id":"r","path":"/"})"),
      In(1, "{" + env +
                R"(,"type":"upload_request","transfer_id":"t","name":"a","size":1,"sha256":")" +
                std::string(64, 'a') + "\"}"),
      In(2, "{" + env +
                R"(,"type":"upload_request","transfer_id":"../t","name":"a","size":3,"sha256":")" +
                std::string(64, 'a') + R"(","relative_parts":["..","a"]})"),
      In(2, "{" + env +
                R"(,"type":"upload_request","transfer_id":"t","name":"a","size":3,"sha256":")" +
                std::string(64, 'a') + "\"}"),
      In(2, "{" + env + R"(,"type":"upload_chunk","transfer_id":"t","offset":0,"data":"YWJj"})"),
      In(2, "{" + env + R"(,"type":"upload_chunk","transfer_id":"t","offset":-5,"data":"YWJj"})"),
      In(2, "{" + env + R"(,"type":"upload_complete","transfer_id":"t"})"),
      In(2, "{" + env + R"(,"type":"download_chunk_ack","transfer_id":"t","next":-1})"),
      In(2, "{" + env +
                R"(,"type":"download_accept","transfer_id":"t","offset":9223372036854775807})"),
      In(2, "{" + env + R"(,"type":"fs_list","request_id":"r","path":"/"})"),
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
}

}  // namespace
}  // namespace qv::filetransfer
