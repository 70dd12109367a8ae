#include "services/input/text_input.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "core/fake_clock.h"
#include "core/log.h"
#include "services/input/recording_controller.h"

namespace qv::input {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

class TextInputTest : public testing::Test {
 protected:
  TextInputTest() {
    view_.desktop_incarnation = "3";
    view_.desktop_ready = true;
    gate_.SetController(&controller_);
    controller_.SetHook([this](const std::string& line) {
      if (line.starts_with("type ")) {
        std::lock_guard lock(mu_);
        typed_at_.push_back(clock_.Monotonic());
      }
    });
  }
  ~TextInputTest() override { log::SetOutput(previous_log_); }

  PeerView View() {
    std::lock_guard lock(mu_);
    return view_;
  }
  void Change(const std::function<void(PeerView&)>& f) {
    std::lock_guard lock(mu_);
    f(view_);
  }
  void Send(const std::string& json) {
    auto m = ParseReliableMessage(json);
    ASSERT_TRUE(m.has_value()) << json;
    if (m->type == "text_input") text_.HandleTextInput(*m);
    if (m->type == "text_input_cancel") text_.HandleTextInputCancel(*m);
    if (m->type == "mouse_move_relative") text_.HandleRelativeMove(*m);
  }
  static std::string TextInput(const std::string& id, const std::string& text,
                               const std::string& rate = "") {
    nlohmann::json j = {{"type", "text_input"},
                        {"job_id", id},
                        {"text", text},
                        {"rate", rate},
                        {"desktop_incarnation", "3"}};
    return j.dump();
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  bool Final(std::string_view status) const {
    return status.find("\"state\":\"running\"") == std::string::npos;
  }
  // Moves the clock on until the job has sent its last status.
  // Moves the clock on until the job (the last one sent when `id` is
  // empty) has sent its last status.
  std::string RunToEnd(const std::string& id = "", std::chrono::seconds bound = 120s) {
    const std::string tag = "\"job_id\":\"" + id + "\"";
    for (auto t = 0ms; t < bound; t += 5ms) {
      {
        std::lock_guard lock(mu_);
        for (const auto& st : statuses_) {
          if (Final(st) && (id.empty() || st.find(tag) != std::string::npos)) return st;
        }
      }
      clock_.AwaitPendingTimers(1, 50ms);
      clock_.Advance(5ms);
    }
    return "timeout";
  }

  log::Output previous_log_ = log::SetOutput([](std::string_view) {});
  FakeClock clock_;
  std::mutex mu_;
  PeerView view_;
  std::vector<std::string> statuses_;
  std::vector<Clock::MonoTime> typed_at_;
  std::vector<Clock::MonoTime> status_at_;
  RecordingController controller_;
  InputGate gate_{clock_, [this] { return View(); }};
  class TextInput text_ {
    clock_, gate_, [this](const std::string& s) {
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
      status_at_.push_back(clock_.Monotonic());
    }
  };
};

std::string Status(const std::string& id, int typed, int total, const std::string& state,
                   const std::string& reason = "") {
  return MarshalTextInputStatus({id, typed, total, state, reason});
}

TEST_F(TextInputTest, TypesNormalisedTextAndReportsIt) {
  Send(TextInput("j1", "a\r\nb\x1b"));
  EXPECT_EQ(RunToEnd(), Status("j1", 3, 3, "done"));
  EXPECT_EQ(Statuses().front(), Status("j1", 0, 3, "running"));
  EXPECT_EQ(controller_.Take(), (Calls{"release_modifiers", "type a", "type \n", "type b"}));
  EXPECT_FALSE(gate_.text_active());
}

TEST_F(TextInputTest, RefusalsBeforeTheStart) {
  const struct {
    const char* name;
    std::string msg;
    std::string want;  // "" no answer
  } kCases[] = {
      {"empty", TextInput("e", ""), Status("e", 0, 0, "done")},
      {"only controls", TextInput("c", "\x01\x02\x7f"), Status("c", 0, 0, "done")},
      {"301 emoji",
       TextInput("t",
                 [] {
                   std::string s;
                   for (int i = 0; i < 301; ++i) s += "\xF0\x9F\x98\x80";
                   return s;
                 }()),
       Status("t", 0, 0, "failed", "too_long")},
      {"10 MB", TextInput("big", std::string(10 << 20, 'x')),
       Status("big", 0, 0, "failed", "too_long")},
      {"65-character id", TextInput(std::string(65, 'a'), "x"), ""},
      {"slash in id", TextInput("a/b", "x"), ""},
      {"space in id", TextInput("a b", "x"), ""},
      {"id not text", R"({"type":"text_input","job_id":5,"text":"x"})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      statuses_.clear();
    }
    Send(c.msg);
    EXPECT_EQ(Statuses(), c.want.empty() ? Calls{} : Calls{c.want});
  }
  EXPECT_TRUE(controller_.Calls().empty());
  Change([](PeerView& v) { v.desktop_locked = true; });
  Send(TextInput("l", "x"));
  EXPECT_EQ(Statuses().back(), Status("l", 0, 0, "failed", "locked"));
}

TEST_F(TextInputTest, ThreeHundredWideCharactersAreAccepted) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "\xF0\x9F\x98\x80";
  Send(TextInput("w", s));
  EXPECT_EQ(Statuses().front(), Status("w", 0, 600, "running"));
  text_.Cancel("closed");
  EXPECT_NE(RunToEnd("w").find("\"state\":\"cancelled\""), std::string::npos);
}

TEST_F(TextInputTest, ASecondJobIsBusyAndTheFirstGoesOn) {
  Send(TextInput("one", "abc"));
  Send(TextInput("two", "xy"));
  EXPECT_EQ(Statuses().back(), Status("two", 0, 2, "failed", "busy"));
  EXPECT_EQ(RunToEnd("one"), Status("one", 3, 3, "done"));
}

TEST_F(TextInputTest, CancellationKeepsTheFirstReason) {
  Send(TextInput("c1", "abcdefghij"));
  Send(R"({"type":"text_input_cancel","job_id":"other"})");
  clock_.AwaitPendingTimers(1);
  clock_.Advance(50ms);
  text_.Cancel("join_guard");
  Send(R"({"type":"text_input_cancel","job_id":"c1"})");
  const std::string last = RunToEnd();
  EXPECT_NE(last.find("\"state\":\"cancelled\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"reason\":\"join_guard\""), std::string::npos) << last;
  EXPECT_FALSE(gate_.text_active());
}

TEST_F(TextInputTest, ViewerCancelEndsStoppedWithTheUnitsTyped) {
  Send(TextInput("c2", "abcdefghij"));
  while (controller_.Calls().size() < 3) {  // release_modifiers, a, b
    clock_.AwaitPendingTimers(1, 50ms);
    clock_.Advance(5ms);
  }
  Send(R"({"type":"text_input_cancel","job_id":"c2"})");
  const std::string last = RunToEnd();
  EXPECT_NE(last.find("\"reason\":\"stopped\""), std::string::npos) << last;
  const int typed = static_cast<int>(controller_.Calls().size()) - 1;
  EXPECT_EQ(last, Status("c2", typed, 10, "cancelled", "stopped"));
}

TEST_F(TextInputTest, AFocusChangeEndsTheJob) {
  Send(TextInput("f", "abcdef"));
  clock_.AwaitPendingTimers(1, 50ms);
  clock_.Advance(30ms);
  Change([](PeerView& v) { v.focused_monitor = 2; });
  const std::string last = RunToEnd();
  EXPECT_NE(last.find("\"reason\":\"focus_changed\""), std::string::npos) << last;
}

TEST_F(TextInputTest, StartReleasesHeldInputOrFails) {
  auto down = ParseReliableMessage(
      R"({"type":"key_down","key":"a","code":"KeyA","desktop_incarnation":"3"})");
  gate_.HandleReliable(*down);
  controller_.Take();
  controller_.FailNext("key_up", Error::New("stuck"));
  Send(TextInput("h", "x"));
  EXPECT_EQ(Statuses().back(), Status("h", 0, 1, "failed", "held_input"));
  controller_.ClearFailures();
  Send(TextInput("h2", "x"));
  EXPECT_EQ(RunToEnd("h2"), Status("h2", 1, 1, "done"));
  EXPECT_TRUE(gate_.HeldKeys().empty());
}

TEST_F(TextInputTest, TypingIsPacedAndReportsProgressSparingly) {
  const struct {
    const char* name;
    std::string text;
    std::string rate;
    std::chrono::milliseconds min_gap;
  } kCases[] = {
      {"normal", std::string(40, 'q'), "", 20ms},
      {"slow", std::string(10, 'q'), "slow", 100ms},
      {"rate in capitals is normal", std::string(10, 'q'), "SLOW", 20ms},
      {"wide characters: 50 units a second",
       [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       "", 40ms},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      typed_at_.clear();
      statuses_.clear();
      status_at_.clear();
    }
    const std::string id = "p" + std::to_string(n++);
    Send(TextInput(id, c.text, c.rate));
    const std::string last = RunToEnd();
    ASSERT_NE(last.find("\"state\":\"done\""), std::string::npos) << last;
    std::lock_guard lock(mu_);
    ASSERT_GE(typed_at_.size(), 2u);
    for (std::size_t i = 1; i < typed_at_.size(); ++i) {
      EXPECT_GE(typed_at_[i] - typed_at_[i - 1], c.min_gap) << i;
    }
    // Progress: each report comes 8 units or 150 ms after the one before.
    ASSERT_GE(statuses_.size(), 3u);
    for (std::size_t i = 2; i + 1 < statuses_.size(); ++i) {
      const auto typed = [](const std::string& st) {
        return nlohmann::json::parse(st)["typed"].get<int>();
      };
      const bool units = typed(statuses_[i]) - typed(statuses_[i - 1]) >= kProgressUnits;
      const bool time = status_at_[i] - status_at_[i - 1] >= kProgressInterval;
      EXPECT_TRUE(units || time) << statuses_[i];
    }
  }
}

TEST_F(TextInputTest, RelativeMoves) {
  const struct {
    std::string msg;
    Calls want;
  } kCases[] = {
      {R"({"type":"mouse_move_relative","dx":2.5,"dy":-2.5,"desktop_incarnation":"3"})",
       {"move_relative 3 -3"}},
      {R"({"type":"mouse_move_relative","dx":1e9,"dy":-1e300,"desktop_incarnation":"3"})",
       {"move_relative 8192 -8192"}},
      {R"({"type":"mouse_move_relative","dx":-20000,"dy":7,"desktop_incarnation":"3"})",
       {"move_relative -8192 7"}},
      {R"({"type":"mouse_move_relative","dx":"5","dy":null,"desktop_incarnation":"3"})", {}},
      {R"({"type":"mouse_move_relative","dx":0,"dy":0,"desktop_incarnation":"3"})", {}},
      {R"({"type":"mouse_move_relative","dx":4,"dy":4})", {}},  // no desktop: refused
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msg);
    Send(c.msg);
    EXPECT_EQ(controller_.Take(), c.want);
  }
  EXPECT_EQ(text_.relative_moves_applied(), 3u);
  EXPECT_FALSE(text_.RelativeMouseAdvertised());
}

TEST(TextInputHelpersTest, ErrorReasonsAndStatusForm) {
  EXPECT_EQ(TextInputErrorReason(Errorf("type: %w", ErrTextLocked())), "locked");
  EXPECT_EQ(TextInputErrorReason(ErrTextScreenSaver()), "screensaver");
  EXPECT_EQ(TextInputErrorReason(ErrTextSecureDesktop()), "secure_desktop");
  EXPECT_EQ(TextInputErrorReason(ErrTextUnsupported()), "unsupported");
  EXPECT_EQ(TextInputErrorReason(Error::New("x")), "input_error");
  EXPECT_EQ(MarshalTextInputStatus({"j", 1, 2, "running", ""}),
            R"({"type":"text_input_status","job_id":"j","typed":1,"total":2,"state":"running"})");
  EXPECT_EQ(
      MarshalTextInputStatus({"j", 0, 0, "failed", "busy"}),
      R"({"type":"text_input_status","job_id":"j","typed":0,"total":0,"state":"failed","reason":"busy"})");
}

}  // namespace
}  // namespace qv::input
