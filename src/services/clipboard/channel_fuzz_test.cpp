// The fuzz entry point, built into the ordinary tests and fed the inputs
// that matter; a crash, hang or sanitizer report fails the test.
#include "services/clipboard/channel_fuzz.cc"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace qv::clipboard {
namespace {

std::string Msg(std::string fields) {
  return R"({"session_id":"fuzz","generation":1,)" + fields + "}";
}

TEST(ChannelFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  auto quiet = log::SetOutput([](std::string_view) {});
  const std::string sep(1, '\xff');
  const std::string kCases[] = {
      "",
      Msg(R"("type":"clip_get","request_id":"r","seq":1)"),
      Msg(R"("type":"clip_get","request_id":"r","seq":-1)"),
      Msg(R"("type":"clip_get","request_id":"r","seq":18446744073709551616)"),
      Msg(R"("type":"clip_set","request_id":"s","kind":"text","text":"a\u0000b")"),
      Msg(R"("type":"clip_set","request_id":"s","chunk_count":9e18,"chunk_index":-9e18,"data":"YQ==")"),
      Msg(R"("type":"clip_set","request_id":"s","chunk_count":2,"chunk_index":1,"data":"/w=="})"),
      Msg(R"("type":"clip_set","request_id":"s","chunk_count":2,"chunk_index":0,"data":"YQ==")") +
          sep +
          Msg(R"("type":"clip_set","request_id":"s","chunk_count":3,"chunk_index":1,"data":"YQ==")"),
      Msg(R"("type":"clip_set","request_id":"a","chunk_count":2,"chunk_index":0,"data":"YQ==")") +
          sep +
          Msg(R"("type":"clip_set","request_id":"b","chunk_count":2,"chunk_index":0,"data":"YQ==")"),
      Msg(R"("type":"clip_set","request_id":"s","from_seq":1,"then_paste":"ctrl_v")"),
      Msg(R"("type":"clip_set","request_id":"s","kind":"ring","then_paste":"ctrl_v")"),
      Msg(R"("type":"clip_forget","all":true)") + sep +
          Msg(R"("type":"clip_get","request_id":"r","seq":1)"),
      Msg(R"("type":"clip_forget","seq":"x")"),
      std::string(70000, '{'),
      std::string(100, '\xff'),
      Msg(R"("type":7)"),
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
  log::SetOutput(quiet);
}

}  // namespace
}  // namespace qv::clipboard
