#include "video/capture/monitors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/capture/fake_capture_backend.h"
#include "platform/capture/testing/xvfb_rig.h"
#include "platform/capture/x11_display_list.h"
#include "testing/log_capture.h"

namespace qv::video {
namespace {

using LogLines = test::LogCapture;

// The "Enumerated ..." part of each line that reports an enumeration.
std::vector<std::string> Enumerated(const LogLines& log) {
  std::vector<std::string> out;
  for (const auto& l : log.Lines()) {
    if (auto at = l.find("Enumerated "); at != std::string::npos) {
      out.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
    }
  }
  return out;
}

MonitorInfo MainDisplay() {
  MonitorInfo m;
  m.display_id = 1;
  m.name = "Built-in Display";
  m.width = m.native_width = 1920;
  m.height = m.native_height = 1080;
  m.primary = true;
  return m;
}

TEST(MonitorKeyTest, KeyAndLogLineOfOneDisplay) {
  LogLines log;
  MonitorEnumerationLog memory;
  const std::vector<MonitorInfo> list = {MainDisplay()};
  EXPECT_EQ(MonitorSnapshotKey(list), "0:1::0:0:1920x1080:1.0000:1920x1080:true;");
  LogMonitorEnumerationWith(memory, list);
  EXPECT_EQ(Enumerated(log),
            std::vector<std::string>{"Enumerated 1 monitors: 0:Built-in Display device= "
                                     "origin=0,0 logical=1920x1080 native=1920x1080 scale=1.0 "
                                     "primary=true"});
  EXPECT_EQ(MonitorSnapshotKey({}), "");
}

TEST(MonitorKeyTest, IdentityKeyForms) {
  MonitorInfo m;
  m.capture_index = 3;
  EXPECT_EQ(m.IdentityKey(), (std::uint64_t{1} << 63) | 3u);
  m.capture_index = -1;
  EXPECT_EQ(m.IdentityKey(), (std::uint64_t{1} << 63) | 0xFFFFFFFFu);
  m.display_id = 77;
  EXPECT_EQ(m.IdentityKey(), 77u);
  m.native_handle = 0xABCDEF0123ull;
  EXPECT_EQ(m.IdentityKey(), 0xABCDEF0123ull);
}

TEST(MonitorKeyTest, LogsOnlyOnChangesTheKeyCovers) {
  LogLines log;
  MonitorEnumerationLog memory;
  MonitorInfo second = MainDisplay();
  second.id = 1;
  second.display_id = 2;
  second.primary = false;
  second.origin_x = -1280;
  second.name = "Display 2";
  std::vector<MonitorInfo> list = {MainDisplay(), second};

  const struct {
    const char* name;
    void (*change)(std::vector<MonitorInfo>&);
    bool logs;
  } kSteps[] = {
      {"first list of the process", [](std::vector<MonitorInfo>&) {}, true},
      {"same list again", [](std::vector<MonitorInfo>&) {}, false},
      {"other order", [](std::vector<MonitorInfo>& l) { std::swap(l[0], l[1]); }, false},
      {"name only", [](std::vector<MonitorInfo>& l) { l[0].name = "Renamed"; }, false},
      {"capture index only", [](std::vector<MonitorInfo>& l) { l[0].capture_index = 9; }, false},
      {"origin", [](std::vector<MonitorInfo>& l) { l[0].origin_y = 10; }, true},
      {"pixel size", [](std::vector<MonitorInfo>& l) { l[1].native_width = 2560; }, true},
      {"scale", [](std::vector<MonitorInfo>& l) { l[1].scale_factor = 2.0; }, true},
      {"primary flag", [](std::vector<MonitorInfo>& l) { l[1].primary = !l[1].primary; }, true},
  };
  std::size_t lines = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change(list);
    LogMonitorEnumerationWith(memory, list);
    const auto logged = Enumerated(log);
    EXPECT_EQ(logged.size(), lines + (step.logs ? 1 : 0));
    lines = logged.size();
  }
}

TEST(MonitorKeyTest, ConcurrentEnumerationsOfOneListLogOnce) {
  LogLines log;
  MonitorEnumerationLog memory;
  const std::vector<MonitorInfo> list = {MainDisplay()};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) LogMonitorEnumerationWith(memory, list);
      });
    }
  }
  EXPECT_EQ(Enumerated(log).size(), 1u);
}

TEST(MonitorJSONTest, KeysAsTheMonitorListCarriesThem) {
  MonitorInfo m = MainDisplay();
  m.native_handle = 99;
  m.capture_index = 0;
  EXPECT_EQ(json::Write(MonitorInfoJSON(m)),
            "{\"id\":0,\"display_id\":1,\"name\":\"Built-in Display\",\"width\":1920,"
            "\"height\":1080,\"native_width\":1920,\"native_height\":1080,\"scale_factor\":1,"
            "\"origin_x\":0,\"origin_y\":0,\"primary\":true,\"capture_index\":0}");
  m.device_name = "DP-1";
  EXPECT_NE(json::Write(MonitorInfoJSON(m)).find("\"device_name\":\"DP-1\""), std::string::npos);
}

TEST(EnumerateMonitorsTest, RecordsFailuresAndEmptyLists) {
  LogLines log;
  MonitorEnumerationLog memory;
  platform::FakeDisplayList displays;
  platform::NativeMonitor left;
  left.display_id = 5;
  left.name = std::string("Left\0junk", 9);
  left.width = left.native_width = 800;
  left.height = left.native_height = 600;
  left.origin_x = -800;
  platform::NativeMonitor right;
  right.id = 1;
  right.display_id = 6;
  right.name = "Right";
  right.width = right.native_width = 1024;
  right.height = right.native_height = 768;
  right.primary = true;
  displays.SetMonitors({left, right});
  auto monitors = EnumerateMonitorsFrom(displays, memory);
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "Left");
  EXPECT_EQ((*monitors)[0].origin_x, -800);
  EXPECT_EQ((*monitors)[1].capture_index, 1);
  EXPECT_TRUE((*monitors)[1].primary);
  EXPECT_EQ(Enumerated(log).size(), 1u);

  displays.FailWith("screen_capture_content_error: cannot open X display \":9\"");
  auto failed = EnumerateMonitorsFrom(displays, memory);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "failed to enumerate monitors: screen_capture_content_error: cannot open X display "
            "\":9\"");
  displays.FailWith("");
  EXPECT_EQ(EnumerateMonitorsFrom(displays, memory).error().Text(),
            "failed to enumerate monitors: unknown ScreenCaptureKit error");

  displays.SetMonitors({});
  auto empty = EnumerateMonitorsFrom(displays, memory);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Enumerated(log).size(), 1u) << "failures and empty lists log nothing";
}

TEST(EnumerateMonitorsXvfbTest, RandRMonitorsBecomeRecords) {
  auto server = xvfb::XvfbServer::Start(1024, 768);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  ASSERT_TRUE(
      (*server)->SetMonitors({{"QV-A", 0, 0, 512, 768, true}, {"QV-B", 512, 0, 512, 384, false}}));
  platform::X11DisplayList displays((*server)->display_name());
  MonitorEnumerationLog memory;
  LogLines log;
  auto monitors = EnumerateMonitorsFrom(displays, memory);
  ASSERT_TRUE(monitors.has_value()) << monitors.error().Text();
  ASSERT_EQ(monitors->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const MonitorInfo& m = (*monitors)[i];
    EXPECT_EQ(m.capture_index, static_cast<int>(i));
    EXPECT_EQ(m.scale_factor, 1.0);
    EXPECT_EQ(m.width, m.native_width);
    EXPECT_NE(m.IdentityKey() >> 63, 1u) << "X11 monitors have display ids";
    EXPECT_EQ(m.primary, m.name == "QV-A");
  }
  ASSERT_TRUE(EnumerateMonitorsFrom(displays, memory).has_value());
  EXPECT_EQ(Enumerated(log).size(), 1u);
}

}  // namespace
}  // namespace qv::video
