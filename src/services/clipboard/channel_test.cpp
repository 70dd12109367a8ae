#include "services/clipboard/channel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/fake_data_channel.h"
#include "core/codec.h"
#include "core/fake_clock.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/clipboard/fake_pasteboard.h"
#include "services/input/input_gate.h"
#include "services/input/recording_controller.h"
#include "testing/wait_until.h"

namespace qv::clipboard {
namespace {

using namespace std::chrono_literals;
using webrtc::testing::FakeDataChannel;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    WatcherOptions options;
    options.session_id = "sess";
    watcher_ =
        Watcher::New(clock_, std::move(options), {.pasteboard = &board_, .lock_source = &lock_});
    ASSERT_TRUE(watcher_->Start());
    ASSERT_TRUE(test::WaitUntil([&] { return Logged("[CLIPBOARD] listener_started"); }));
    ChannelConfig cfg;
    cfg.source = [this] { return watcher_; };
    cfg.generation = 7;
    cfg.join_guard = [this] { return join_guard_.load(); };
    cfg.desktop = [this] {
      DesktopView v;
      v.ready = true;
      v.locked = desktop_locked_.load();
      return v;
    };
    cfg.paste = [this](const PasteTarget& t) {
      std::lock_guard lock(mu_);
      pastes_.push_back(t);
      return paste_ok_;
    };
    cfg.clock = &clock_;
    channel_ = Channel::New(std::move(cfg));
    dc_ = std::make_shared<FakeDataChannel>("clipboard", webrtc::ReadyState::kConnecting);
    channel_->Accept(dc_);
    dc_->Open();
    ASSERT_TRUE(test::WaitUntil([&] { return !Of("clip_state").empty(); }));
  }
  void TearDown() override {
    channel_->Close();
    watcher_->Close();
    // Once the poll loop is gone no thread of the watcher holds the channel
    // any more, so both end here, before the fakes they use.
    EXPECT_TRUE(test::WaitUntil([&] { return Logged("[CLIPBOARD] watch_loop_exit reason=stop"); }));
    channel_.reset();
    watcher_.reset();
    log::SetOutput(previous_);
  }

  bool Logged(std::string_view line) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<json::Value> Sent() {
    std::vector<json::Value> out;
    for (const auto& s : dc_->sent()) {
      EXPECT_TRUE(s.text);
      out.push_back(json::Parse(s.bytes).value());
    }
    return out;
  }
  std::vector<json::Value> Of(std::string_view type) {
    std::vector<json::Value> out;
    for (auto& m : Sent()) {
      if (m["type"] == type) out.push_back(m);
    }
    return out;
  }
  void Deliver(json::Value m) {
    if (!m.contains("session_id")) m["session_id"] = "sess";
    if (!m.contains("generation")) m["generation"] = 7;
    dc_->Deliver(true, json::Write(m));
  }
  json::Value LastResult() {
    auto results = Of("clip_set_result");
    return results.empty() ? json::Value() : results.back();
  }

  FakeClock clock_;
  platform::FakePasteboard board_;
  platform::FakeLockSource lock_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<FakeDataChannel> dc_;
  std::atomic<bool> join_guard_{false};
  std::atomic<bool> desktop_locked_{false};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<PasteTarget> pastes_;
  bool paste_ok_ = true;
  log::Output previous_;
};

TEST_F(ChannelTest, OpeningSendsHelloStateAndCurrentEntry) {
  auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(json::Write(sent[0]),
            R"({"type":"clip_hello","session_id":"sess","generation":7,)"
            R"("caps":{"text":true,"image":false,"files":false},)"
            R"("limits":{"text_bytes":2097152,"inline_text_bytes":32768,"ring_entries":20}})");
  EXPECT_EQ(json::Write(sent[1]),
            R"({"type":"clip_state","session_id":"sess","generation":7,"locked":false})");
  // A second channel while one is current is closed at once.
  auto second = std::make_shared<FakeDataChannel>("clipboard");
  channel_->Accept(second);
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(dc_->closed());
}

TEST_F(ChannelTest, CopiedTextArrivesInlineOrTruncatedAndIsFetchedInChunks) {
  board_.Copy(std::string(32768, 'a'));
  ASSERT_TRUE(test::WaitUntil([&] { return Of("clip_changed").size() == 1; }));
  auto inline_msg = Of("clip_changed")[0];
  EXPECT_EQ(inline_msg["text"].get<std::string>().size(), 32768u);
  EXPECT_EQ(inline_msg["origin"], "host");
  EXPECT_FALSE(inline_msg.contains("truncated"));

  std::string big(32769, 'b');
  big.back() = 'z';
  board_.Copy(big);
  ASSERT_TRUE(test::WaitUntil([&] { return Of("clip_changed").size() == 2; }));
  auto notice = Of("clip_changed")[1];
  EXPECT_FALSE(notice.contains("text"));
  EXPECT_EQ(notice["truncated"], true);
  EXPECT_EQ(notice["text_len"], 32769);
  const std::uint64_t seq = notice["seq"];

  Deliver({{"type", "clip_get"}, {"request_id", "r-1"}, {"seq", seq}});
  auto data = Of("clip_data");
  ASSERT_EQ(data.size(), 2u);
  std::string joined;
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["chunk_index"], i);
    EXPECT_EQ(data[i]["chunk_count"], 2);
    EXPECT_EQ(data[i]["total_bytes"], 32769);
    joined += Base64StdDecode(data[i]["data"].get<std::string>()).value();
  }
  EXPECT_EQ(joined, big);

  // A forgotten or unknown seq: an answer without data and without error.
  Deliver({{"type", "clip_forget"}, {"seq", seq}});
  Deliver({{"type", "clip_get"}, {"request_id", "r-2"}, {"seq", seq}});
  auto none = Of("clip_data").back();
  EXPECT_EQ(json::Write(none),
            R"({"type":"clip_data","session_id":"sess","generation":7,)"
            R"("request_id":"r-2","seq":)" +
                std::to_string(seq) +
                R"(,"total_bytes":0,"chunk_index":0,"chunk_count":0,"data":""})");
}

TEST_F(ChannelTest, InlineSetRecordsAdminThenAnswersWithTheChangeCount) {
  Deliver(
      {{"type", "clip_set"}, {"request_id", "s1"}, {"kind", "text"}, {"text", "hi\u0000there"}});
  auto changed = Of("clip_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["origin"], "admin");
  auto result = LastResult();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["seq"], board_.ChangeCount());
  EXPECT_EQ(board_.text(), "hi\u0000there");
  // The earlier messages came before the result.
  auto sent = Sent();
  EXPECT_EQ(sent.back()["type"], "clip_set_result");
}

TEST_F(ChannelTest, SetRefusalsCarryTheirReasonWords) {
  const struct {
    const char* name;
    json::Value msg;
    std::string error;
  } kCases[] = {
      {"malformed request id",
       {{"type", "clip_set"}, {"request_id", "a b"}, {"kind", "text"}},
       "busy"},
      {"empty request id", {{"type", "clip_set"}, {"request_id", ""}, {"kind", "text"}}, "busy"},
      {"not text", {{"type", "clip_set"}, {"request_id", "k"}, {"kind", "image"}}, "busy"},
      {"unknown seq", {{"type", "clip_set"}, {"request_id", "k"}, {"from_seq", 99}}, "stale"},
      {"too large inline",
       {{"type", "clip_set"},
        {"request_id", "k"},
        {"kind", "text"},
        {"text", std::string(2097153, 'x')}},
       ""},  // over 64 KiB: dropped before decoding
      {"too many chunks",
       {{"type", "clip_set"},
        {"request_id", "k"},
        {"chunk_count", 67},
        {"chunk_index", 0},
        {"data", "YQ=="}},
       "too_large"},
      {"bad base64",
       {{"type", "clip_set"},
        {"request_id", "k"},
        {"chunk_count", 2},
        {"chunk_index", 0},
        {"data", "YQ"}},
       "busy"},
      {"index out of range",
       {{"type", "clip_set"},
        {"request_id", "k"},
        {"chunk_count", 2},
        {"chunk_index", 2},
        {"data", "YQ=="}},
       "busy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Of("clip_set_result").size();
    Deliver(c.msg);
    auto results = Of("clip_set_result");
    if (c.error.empty()) {
      EXPECT_EQ(results.size(), before);
      continue;
    }
    ASSERT_EQ(results.size(), before + 1);
    EXPECT_EQ(results.back()["ok"], false);
    EXPECT_EQ(results.back()["error"], c.error);
  }
  EXPECT_TRUE(Logged("[CLIPBOARD] frame_dropped reason=oversize bytes="));
  EXPECT_FALSE(board_.text().has_value());
}

TEST_F(ChannelTest, ChunkedSetAssemblesInIndexOrderAndRefusesRepeats) {
  const std::string text = std::string(40000, 'q') + "end";
  const std::string a = text.substr(0, 20000), b = text.substr(20000);
  auto chunk = [](std::string id, int index, const std::string& bytes) {
    return json::Value{{"type", "clip_set"},
                       {"request_id", id},
                       {"chunk_count", 2},
                       {"chunk_index", index},
                       {"data", Base64StdEncode(bytes)}};
  };
  Deliver(chunk("c1", 1, b));
  EXPECT_TRUE(Of("clip_set_result").empty());  // incomplete: no answer yet
  Deliver(chunk("c1", 0, a));
  EXPECT_EQ(LastResult()["ok"], true);
  EXPECT_EQ(board_.text(), text);

  Deliver(chunk("c2", 0, a));
  Deliver(chunk("c2", 0, a));
  EXPECT_EQ(LastResult()["request_id"], "c2");
  EXPECT_EQ(LastResult()["error"], "busy");

  // A new request id ends the older unfinished one.
  Deliver(chunk("c3", 0, a));
  Deliver(chunk("c4", 0, a));
  EXPECT_EQ(LastResult()["request_id"], "c3");
  EXPECT_EQ(LastResult()["error"], "busy");

  // 30 s after its first chunk, even with chunks arriving meanwhile.
  const std::size_t before = Of("clip_set_result").size();
  clock_.Advance(29s);
  EXPECT_EQ(Of("clip_set_result").size(), before);
  clock_.Advance(1s);
  ASSERT_EQ(Of("clip_set_result").size(), before + 1);
  EXPECT_EQ(LastResult()["request_id"], "c4");
  EXPECT_EQ(LastResult()["error"], "busy");
  EXPECT_TRUE(Logged("[CLIPBOARD] assembly_abandoned reason=idle_timeout"));
}

TEST_F(ChannelTest, ChunkedSetsAtTheLimit) {
  auto send_all = [&](const std::string& id, const std::string& text, std::size_t piece) {
    const std::size_t count = (text.size() + piece - 1) / piece;
    for (std::size_t i = 0; i < count; ++i) {
      Deliver({{"type", "clip_set"},
               {"request_id", id},
               {"chunk_count", count},
               {"chunk_index", i},
               {"data", Base64StdEncode(std::string_view(text).substr(i * piece, piece))}});
    }
  };
  const std::string exact(kMaxText, 'e');  // 64 chunks of 32 KiB
  send_all("max", exact, kChunkBytes);
  EXPECT_EQ(LastResult()["request_id"], "max");
  EXPECT_EQ(LastResult()["ok"], true);
  EXPECT_EQ(board_.text()->size(), kMaxText);

  const std::size_t before = Of("clip_set_result").size();
  send_all("over", exact + "!", kChunkBytes);  // 65 chunks, the last one byte
  ASSERT_EQ(Of("clip_set_result").size(), before + 1);
  EXPECT_EQ(LastResult()["error"], "too_large");

  // Bytes that are not UTF-8 cannot be put on the clipboard.
  send_all("bad", "ok \xFF", 2);
  EXPECT_EQ(LastResult()["request_id"], "bad");
  EXPECT_EQ(LastResult()["error"], "busy");
  EXPECT_EQ(board_.text()->size(), kMaxText);
}

TEST_F(ChannelTest, PasteOnRequest) {
  Deliver({{"type", "clip_set"},
           {"request_id", "p1"},
           {"kind", "text"},
           {"text", "paste me"},
           {"then_paste", "ctrl_v"},
           {"monitor_id", 3},
           {"desktop_incarnation", "5"}});
  EXPECT_EQ(LastResult()["ok"], true);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(pastes_.size(), 1u);
    EXPECT_EQ(pastes_[0].monitor_id, 3);
    EXPECT_EQ(pastes_[0].desktop_incarnation, "5");
    paste_ok_ = false;
  }
  Deliver({{"type", "clip_set"}, {"request_id", "p2"}, {"kind", "ring"}, {"then_paste", "ctrl_v"}});
  EXPECT_EQ(LastResult()["ok"], false);
  EXPECT_EQ(LastResult()["error"], "unavailable");
  Deliver({{"type", "clip_set"},
           {"request_id", "p3"},
           {"kind", "text"},
           {"text", "set anyway"},
           {"then_paste", "ctrl_v"}});
  EXPECT_EQ(LastResult()["error"], "unavailable");
  EXPECT_TRUE(LastResult().contains("seq"));
  EXPECT_EQ(board_.text(), "set anyway");

  join_guard_ = true;
  Deliver({{"type", "clip_set"}, {"request_id", "p4"}, {"kind", "text"}, {"text", "x"}});
  EXPECT_EQ(LastResult()["error"], "join_guard");
  join_guard_ = false;

  desktop_locked_ = true;
  channel_->SyncDesktopAllowed();
  EXPECT_EQ(Of("clip_state").back()["locked"], true);
  Deliver({{"type", "clip_set"}, {"request_id", "p5"}, {"kind", "ring"}, {"then_paste", "ctrl_v"}});
  EXPECT_EQ(LastResult()["error"], "locked");
  Deliver({{"type", "clip_set"}, {"request_id", "p6"}, {"kind", "text"}, {"text", "x"}});
  EXPECT_EQ(LastResult()["error"], "locked");
  Deliver({{"type", "clip_get"}, {"request_id", "g"}, {"seq", 1}});
  EXPECT_EQ(Of("clip_data").back()["error"], "locked");
}

TEST_F(ChannelTest, AdmissionDropsOtherSessionsAndGenerations) {
  Deliver({{"type", "clip_set"},
           {"request_id", "a"},
           {"kind", "text"},
           {"text", "x"},
           {"generation", 5}});
  Deliver({{"type", "clip_set"},
           {"request_id", "b"},
           {"kind", "text"},
           {"text", "x"},
           {"session_id", "other"}});
  dc_->Deliver(true, "not json");
  EXPECT_TRUE(Of("clip_set_result").empty());
  Deliver({{"type", "clip_set"},
           {"request_id", "c"},
           {"kind", "text"},
           {"text", "x"},
           {"generation", 7}});
  EXPECT_EQ(LastResult()["request_id"], "c");
}

TEST_F(ChannelTest, PeerCloseShutsTheGate) {
  EXPECT_TRUE(watcher_->Allowed());
  channel_->Close();
  EXPECT_TRUE(dc_->closed());
  EXPECT_FALSE(watcher_->Allowed());
}

// A channel over the fixture's fake whose backlog and sends a test
// controls.
class HookedChannel final : public webrtc::DataChannel {
 public:
  explicit HookedChannel(std::shared_ptr<FakeDataChannel> inner) : inner_(std::move(inner)) {}
  std::uint64_t BufferedAmount() const override { return buffered.load(); }
  Result<void> Close() override { return inner_->Close(); }
  std::string Label() const override { return inner_->Label(); }
  webrtc::ReadyState ReadyState() const override { return inner_->ReadyState(); }
  Result<void> Send(std::string_view bytes) override { return inner_->Send(bytes); }
  Result<void> SendText(std::string_view text) override {
    if (hook) hook(text);
    return inner_->SendText(text);
  }
  void OnClose(std::function<void()> fn) override { inner_->OnClose(std::move(fn)); }
  void OnMessage(webrtc::MessageHandler fn) override { inner_->OnMessage(std::move(fn)); }
  void OnOpen(std::function<void()> fn) override { inner_->OnOpen(std::move(fn)); }

  std::atomic<std::uint64_t> buffered{0};
  std::function<void(std::string_view)> hook;

 private:
  std::shared_ptr<FakeDataChannel> inner_;
};

class HookedChannelTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    dc_->Close();  // the fixture's channel goes; a hooked one takes its place
    dc_ = std::make_shared<FakeDataChannel>("clipboard");
    hooked_ = std::make_shared<HookedChannel>(dc_);
    channel_->Accept(hooked_);
    ASSERT_TRUE(test::WaitUntil([&] { return !Of("clip_state").empty(); }));
  }
  std::uint64_t LongEntry() {
    board_.Copy(std::string(100000, 'L'));
    EXPECT_TRUE(test::WaitUntil([&] {
      auto c = Of("clip_changed");
      return !c.empty() && c.back().value("text_len", 0) == 100000;
    }));
    return Of("clip_changed").back()["seq"];
  }
  std::shared_ptr<HookedChannel> hooked_;
};

TEST_F(HookedChannelTest, BacklogAbandonsTheTransfer) {
  const std::uint64_t seq = LongEntry();
  hooked_->buffered = kMaxBacklog + 1;
  Deliver({{"type", "clip_get"}, {"request_id", "g1"}, {"seq", seq}});
  auto data = Of("clip_data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["error"], "busy");
  EXPECT_TRUE(Logged("[CLIPBOARD] transfer_abandoned reason=backpressure"));
}

TEST_F(HookedChannelTest, OneTransferAtATime) {
  const std::uint64_t seq = LongEntry();
  bool nested = false;
  hooked_->hook = [&](std::string_view text) {
    // While the first chunk goes out, the viewer asks again.
    if (!nested && text.find("\"clip_data\"") != std::string_view::npos) {
      nested = true;
      Deliver({{"type", "clip_get"}, {"request_id", "g2"}, {"seq", seq}});
    }
  };
  Deliver({{"type", "clip_get"}, {"request_id", "g1"}, {"seq", seq}});
  std::vector<json::Value> g1, g2;
  for (auto& m : Of("clip_data")) (m["request_id"] == "g1" ? g1 : g2).push_back(m);
  ASSERT_EQ(g2.size(), 1u);
  EXPECT_EQ(g2[0]["error"], "busy");
  EXPECT_EQ(g1.size(), 4u);  // 100000 bytes in 32 KiB chunks
  // Once it ended, the next transfer runs.
  hooked_->hook = nullptr;
  Deliver({{"type", "clip_get"}, {"request_id", "g3"}, {"seq", seq}});
  EXPECT_EQ(Of("clip_data").back()["chunk_index"], 3);
}

TEST_F(ChannelTest, SetFromHistoryAndFloods) {
  board_.Copy("history text");
  ASSERT_TRUE(test::WaitUntil([&] { return Of("clip_changed").size() == 1; }));
  const std::uint64_t seq = Of("clip_changed")[0]["seq"];
  board_.CopyOther();
  ASSERT_TRUE(test::WaitUntil([&] { return Of("clip_changed").size() == 2; }));
  const std::uint64_t other = Of("clip_changed")[1]["seq"];
  Deliver({{"type", "clip_set"}, {"request_id", "h1"}, {"from_seq", seq}});
  EXPECT_EQ(LastResult()["ok"], true);
  EXPECT_EQ(board_.text(), "history text");
  Deliver({{"type", "clip_set"}, {"request_id", "h2"}, {"from_seq", other}});
  EXPECT_EQ(LastResult()["error"], "stale");

  // A flood of sets: every one answered, the last one stays.
  const std::size_t before = Of("clip_set_result").size();
  for (int i = 0; i < 300; ++i) {
    Deliver({{"type", "clip_set"},
             {"request_id", "f" + std::to_string(i)},
             {"kind", "text"},
             {"text", "flood " + std::to_string(i)}});
  }
  auto results = Of("clip_set_result");
  ASSERT_EQ(results.size(), before + 300);
  for (std::size_t i = before; i < results.size(); ++i) EXPECT_EQ(results[i]["ok"], true);
  EXPECT_EQ(board_.text(), "flood 299");
  EXPECT_EQ(watcher_->Len(), kHistoryEntries);
}

TEST_F(ChannelTest, FramesOnAFailingOrClosedChannelAreDroppedAndLogged) {
  dc_->FailSends("boom");
  board_.Copy("lost");
  ASSERT_TRUE(test::WaitUntil([&] { return Logged("[CLIPBOARD] frame_dropped reason=send"); }));
  dc_->Close();
  EXPECT_FALSE(Logged("lost"));
}

TEST(PasteThroughGateTest, PostsControlV) {
  FakeClock clock;
  input::RecordingController controller;
  input::InputGate gate(clock, [] {
    input::PeerView v;
    v.desktop_ready = true;
    v.desktop_incarnation = "4";
    return v;
  });
  gate.SetController(&controller);
  auto paste = PasteThroughGate(gate);
  EXPECT_FALSE(paste({.monitor_id = std::nullopt,
                      .focus_request_id = std::nullopt,
                      .desktop_incarnation = "3"}));  // another desktop
  EXPECT_TRUE(controller.Calls().empty());
  EXPECT_TRUE(paste(
      {.monitor_id = std::nullopt, .focus_request_id = std::nullopt, .desktop_incarnation = "4"}));
  EXPECT_EQ(controller.Take(),
            (std::vector<std::string>{"key_down Control ControlLeft 0", "key_down v KeyV 2",
                                      "key_up v KeyV 2", "key_up Control ControlLeft 0"}));
  controller.FailNext("key_down", Error::New("refused"), 1);
  EXPECT_FALSE(paste(
      {.monitor_id = std::nullopt, .focus_request_id = std::nullopt, .desktop_incarnation = "4"}));
}

}  // namespace
}  // namespace qv::clipboard
