// The test's own X client for the end-to-end input tests: a window over the
// whole screen holding the keyboard focus, printing every key, button and
// motion event that really arrives as one JSON line on stdout:
//
//   qv_e2e_input_recorder --display :N
//   {"ready":true}
//   {"e":"key_press","keysym":97,"state":0,"x":..,"y":..,"t_us":..}
//   {"e":"button_press","button":1,...}  {"e":"motion",...}
//
// "t_us" is the wall clock (CLOCK_REALTIME) in microseconds when the event
// was read, which the latency bench sets against the viewer's send times;
// "server_ms" the X server's own time of the event, which a busy reader
// does not shift.
// Ends on SIGTERM or when stdin closes.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "platform/input/testing/x_event_recorder.h"

namespace {

using qv::xtest::ArrivedEvent;

const char* KindName(ArrivedEvent::Kind k) {
  switch (k) {
    case ArrivedEvent::Kind::kKeyPress:
      return "key_press";
    case ArrivedEvent::Kind::kKeyRelease:
      return "key_release";
    case ArrivedEvent::Kind::kButtonPress:
      return "button_press";
    case ArrivedEvent::Kind::kButtonRelease:
      return "button_release";
    case ArrivedEvent::Kind::kMotion:
      return "motion";
  }
  return "unknown";
}

std::int64_t WallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--display") display = argv[i + 1];
  }
  if (display.empty()) {
    std::fprintf(stderr, "usage: %s --display :N\n", argv[0]);
    return 2;
  }
  auto rec = qv::xtest::XEventRecorder::Start(display);
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().Text().c_str());
    return 1;
  }
  std::mutex out_mu;
  (*rec)->SetListener([&out_mu](const ArrivedEvent& e) {
    const auto at = WallMicros();
    qv::json::Value v = qv::json::Value::object();
    v["e"] = KindName(e.kind);
    if (e.kind == ArrivedEvent::Kind::kKeyPress || e.kind == ArrivedEvent::Kind::kKeyRelease) {
      v["keysym"] = e.keysym;
      v["plain"] = e.keysym_plain;
      v["keycode"] = e.keycode;
    }
    if (e.kind == ArrivedEvent::Kind::kButtonPress ||
        e.kind == ArrivedEvent::Kind::kButtonRelease) {
      v["button"] = e.button;
    }
    v["state"] = e.state;
    v["x"] = e.x;
    v["y"] = e.y;
    v["t_us"] = at;
    v["server_ms"] = e.time_ms;
    const std::string line = qv::json::Write(v) + "\n";
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  {
    std::lock_guard lock(out_mu);
    std::fputs("{\"ready\":true}\n", stdout);
    std::fflush(stdout);
  }
  // Runs until stdin closes (the test ends) or a signal ends the process.
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
