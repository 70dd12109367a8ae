// The fuzz entry point, built into the ordinary tests: each control message
// reaches its owner through the routes, and the inputs that matter pass it;
// a crash, hang or sanitizer report fails the test.
#include "session/control_fuzz.cc"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace qv::session {
namespace {

std::vector<std::string> SentTypes(const webrtc::testing::FakeDataChannel& ch, std::size_t from) {
  std::vector<std::string> types;
  const auto sent = ch.sent();
  for (std::size_t i = from; i < sent.size(); ++i) {
    auto v = json::Parse(sent[i].bytes);
    if (v && v->is_object() && v->contains("type")) types.push_back((*v)["type"]);
  }
  return types;
}

TEST(ControlFuzzTest, EachMessageReachesItsOwner) {
  struct Case {
    std::string message;
    std::string reply;  // empty: none is sent
    std::string logged;
  };
  const Case kCases[] = {
      {R"({"type":"quality_request","request_id":"q1","connection_epoch":"e1","mode":"manual","bitrate":800})",
       "quality_result", ""},
      {R"({"type":"get_monitors"})", "monitors_list", ""},
      {R"({"type":"select_monitor","monitor_id":1})", "monitor_selected", ""},
      {R"({"type":"enable_monitor","monitor_id":1})", "monitor_enabled", ""},
      {R"({"type":"disable_monitor","monitor_id":1})", "monitor_disabled", ""},
      {R"({"type":"monitor_focus","monitor_id":1,"request_id":"f1","desktop_incarnation":"1"})",
       "monitor_focus_ack", ""},
      {R"({"type":"cursor_subscribe","version":1,"stream_id":"c1"})", "cursor_capabilities", ""},
      {R"({"type":"select_capture_source","request_id":"s1","source":"console"})", "",
       "source switch rejected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    test::LogCapture logs;
    ControlScene scene(0);
    const std::size_t opening = scene.channel->sent().size();
    scene.channel->Deliver(true, c.message);
    if (!c.reply.empty()) {
      EXPECT_TRUE(test::WaitUntil([&] {
        const auto types = SentTypes(*scene.channel, opening);
        return std::find(types.begin(), types.end(), c.reply) != types.end();
      })) << ::testing::PrintToString(SentTypes(*scene.channel, opening));
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.Await(c.logged)) << logs.Text();
    }
    EXPECT_FALSE(logs.Has("service not available")) << logs.Text();
  }
}

std::string In(char flags, std::string body) { return std::string(1, flags) + body; }

TEST(ControlFuzzTest, NastyInputsPassTheFuzzEntryPoint) {
  auto quiet = log::SetOutput([](std::string_view) {});
  const std::string kCases[] = {
      In(0,
         R"({"type":"quality_request","request_id":"q","connection_epoch":"e","mode":"manual","bitrate":1e308,"fps":-1,"scale":1e-300})"),
      In(0,
         R"({"type":"quality_request","request_id":"q","connection_epoch":"e","mode":"auto","monitors":{"1":{"bitrate":-9e18}}})"),
      In(8,
         R"({"type":"quality_request","request_id":"a","connection_epoch":"e1","mode":"auto"})"
         "\xff"
         R"({"type":"quality_request","request_id":"b","connection_epoch":"e2","mode":"manual","bitrate":1})"),
      In(0, R"({"type":"select_monitor","monitor_id":4294967296})"),
      In(16, R"({"type":"select_monitor","monitor_id":1})"
             "\xff"
             R"({"type":"enable_monitor","monitor_id":1})"),
      In(0, R"({"type":"enable_monitor","monitor_id":1})"
            "\xff"
            R"({"type":"select_monitor","monitor_id":1})"
            "\xff"
            R"({"type":"disable_monitor","monitor_id":0})"),
      In(0, R"({"type":"monitor_focus","monitor_id":-1,"request_id":7,"desktop_incarnation":"0"})"),
      In(1, R"({"type":"select_monitor","monitor_id":1})"),
      In(6, R"({"type":"select_capture_source","request_id":"","source":"\ud800"})"),
      In(0, std::string(100000, '[')),
      In(0, R"({"type":"get_monitors","x":")" + std::string(262140, 'a') + R"("})"),
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()), 0);
  }
  log::SetOutput(quiet);
}

}  // namespace
}  // namespace qv::session
