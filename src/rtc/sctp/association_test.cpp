#include "rtc/sctp/association.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/sctp/association_core.h"
#include "rtc/sctp/dcep.h"
#include "rtc/sctp/message_assembler.h"
#include "rtc/sctp/testing_pair.h"
#include "rtc/sctp/usrsctp_runtime.h"

namespace qv::rtc::sctp {

namespace {

using testing::AssociationPair;
using testing::ChannelEvents;
using testing::PairOptions;
using testing::Record;
using testing::SideEvents;
using testing::Watched;

// A DataChannelInit from its defaults and a few changes.
template <class F>
DataChannelInit InitWith(F change) {
  DataChannelInit init;
  change(init);
  return init;
}

DataChannelInit Negotiated(uint16_t id) {
  return InitWith([id](DataChannelInit& i) {
    i.negotiated = true;
    i.id = id;
  });
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Drops about `percent` of the packets, the same ones in every run. The copies
// given to both ends share one generator, safe from either end's thread.
DropFilter SeededLoss(unsigned seed, int percent) {
  struct State {
    std::mutex mu;
    std::mt19937 rng;
  };
  auto state = std::make_shared<State>();
  state->rng.seed(seed);
  return [state, percent](std::span<const uint8_t>) {
    std::lock_guard lock(state->mu);
    return std::uniform_int_distribution<int>(0, 99)(state->rng) < percent;
  };
}

bool Opened(ChannelEvents& e) { return e.opens > 0; }
bool Closed(ChannelEvents& e) { return e.closes > 0; }

// Opens a channel from `from` to its peer and returns both ends, recorded.
struct OpenedChannel {
  std::shared_ptr<DataChannel> local;
  std::shared_ptr<DataChannel> remote;
};

OpenedChannel OpenChannel(AssociationPair& pair, bool from_a, Watched<ChannelEvents>& local_events,
                          Watched<ChannelEvents>& remote_events, std::string label = "chat",
                          DataChannelInit init = {}) {
  Association& from = from_a ? pair.a() : pair.b();
  auto& remote_side = from_a ? pair.b_events() : pair.a_events();
  const size_t before = remote_side.Get().remote_channels.size();
  auto local = from.CreateDataChannel(std::move(label), std::move(init));
  EXPECT_TRUE(local.has_value()) << local.error().Text();
  if (!local) return {};
  Record(*local, local_events);
  auto remote = pair.WaitRemoteChannel(remote_side, before + 1);
  EXPECT_NE(remote, nullptr);
  if (remote) Record(remote, remote_events);
  EXPECT_TRUE(local_events.WaitFor(Opened));
  EXPECT_TRUE(remote_events.WaitFor(Opened));
  return {*local, remote};
}

int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

TEST(AssociationTest, ChannelOpensOnBothSidesWithLabelIdAndParity) {
  const struct {
    const char* name;
    bool from_a;  // a is the DTLS client
    int parity;
  } kCases[] = {
      {"opened by the DTLS client", true, 0},
      {"opened by the DTLS server", false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Watched<ChannelEvents> local_events, remote_events;
    AssociationPair pair;
    ASSERT_TRUE(pair.StartAndConnect());
    auto ch = OpenChannel(pair, c.from_a, local_events, remote_events, "chat",
                          InitWith([](DataChannelInit& i) { i.protocol = "proto-1"; }));
    ASSERT_NE(ch.remote, nullptr);
    EXPECT_EQ(ch.local->id() % 2, c.parity);
    EXPECT_EQ(ch.remote->id(), ch.local->id());
    EXPECT_EQ(ch.remote->label(), "chat");
    EXPECT_EQ(ch.remote->protocol(), "proto-1");
    EXPECT_EQ(ch.local->state(), DataChannelState::kOpen);
    EXPECT_EQ(ch.remote->state(), DataChannelState::kOpen);
    // The side that opened sees no channel of its own announced back.
    auto& own_side = c.from_a ? pair.a_events() : pair.b_events();
    EXPECT_TRUE(own_side.Get().remote_channels.empty());
  }
}

TEST(AssociationTest, ChannelsCreatedBeforeConnectingOpenOnceUp) {
  Watched<ChannelEvents> local_events, remote_events, negotiated_a, negotiated_b;
  AssociationPair pair;
  auto early = pair.a().CreateDataChannel("early");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ((*early)->state(), DataChannelState::kConnecting);
  Record(*early, local_events);
  auto na = pair.a().CreateDataChannel("neg", Negotiated(7));
  auto nb = pair.b().CreateDataChannel("neg", Negotiated(7));
  ASSERT_TRUE(na.has_value() && nb.has_value());
  Record(*na, negotiated_a);
  Record(*nb, negotiated_b);
  ASSERT_TRUE(pair.StartAndConnect());
  EXPECT_TRUE(local_events.WaitFor(Opened));
  auto remote = pair.WaitRemoteChannel(pair.b_events());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->label(), "early");
  ASSERT_TRUE(negotiated_a.WaitFor(Opened));
  ASSERT_TRUE(negotiated_b.WaitFor(Opened));
  // A negotiated channel is not announced: only "early" reached b.
  EXPECT_EQ(pair.b_events().Get().remote_channels.size(), 1u);
  const std::string text = "over the negotiated stream";
  ASSERT_TRUE((*na)->SendText(text).has_value());
  ASSERT_TRUE(negotiated_b.WaitFor([](ChannelEvents& e) { return !e.messages.empty(); }));
  auto got = negotiated_b.Get().messages[0];
  EXPECT_FALSE(got.binary);
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), text);
}

TEST(AssociationTest, BrowserSetOfSixChannels) {
  const struct {
    const char* label;
    DataChannelInit init;
  } kChannels[] = {
      {"pq", {}},
      {"control_reliable", {}},
      {"control_fast", InitWith([](DataChannelInit& i) {
         i.ordered = false;
         i.max_retransmits = 0;
       })},
      {"clipboard", {}},
      {"files", {}},
      {"commands", {}},
  };
  std::vector<std::unique_ptr<Watched<ChannelEvents>>> events;
  for (size_t i = 0; i < 2 * std::size(kChannels); ++i) {
    events.push_back(std::make_unique<Watched<ChannelEvents>>());
  }
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  // The browser is the DTLS client here: side a opens them all.
  std::vector<uint16_t> ids;
  for (size_t i = 0; i < std::size(kChannels); ++i) {
    SCOPED_TRACE(kChannels[i].label);
    auto ch = OpenChannel(pair, true, *events[2 * i], *events[2 * i + 1], kChannels[i].label,
                          kChannels[i].init);
    ASSERT_NE(ch.remote, nullptr);
    EXPECT_EQ(ch.remote->label(), kChannels[i].label);
    EXPECT_EQ(ch.remote->id(), ch.local->id());
    EXPECT_EQ(ch.remote->id() % 2, 0);
    EXPECT_EQ(ch.remote->ordered(), kChannels[i].init.ordered);
    EXPECT_EQ(ch.remote->max_retransmits(), kChannels[i].init.max_retransmits);
    for (uint16_t id : ids) EXPECT_NE(id, ch.local->id());
    ids.push_back(ch.local->id());
  }
}

TEST(AssociationTest, MessagesEchoWholeAndInOrder) {
  constexpr size_t kMax = 262144;
  Watched<ChannelEvents> local_events, remote_events;
  PairOptions options;
  options.remote_max_message_size = kMax;
  AssociationPair pair(options);
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  // The far end echoes from inside its callback, which must not deadlock.
  ch.remote->OnMessage([remote = ch.remote.get()](Message m) {
    auto sent =
        m.binary
            ? remote->Send(m.bytes)
            : remote->SendText({reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()});
    EXPECT_TRUE(sent.has_value());
  });
  const size_t kSizes[] = {0, 1, 65536, kMax};
  std::vector<Message> sent;
  for (bool binary : {true, false}) {
    for (size_t size : kSizes) {
      Message m{Pattern(size, static_cast<uint8_t>(sent.size())), binary};
      if (!binary) {
        for (auto& b : m.bytes) b = static_cast<uint8_t>('a' + b % 26);
      }
      auto r = binary ? ch.local->Send(m.bytes)
                      : ch.local->SendText({reinterpret_cast<const char*>(m.bytes.data()), size});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      sent.push_back(std::move(m));
    }
  }
  ASSERT_TRUE(
      local_events.WaitFor([&](ChannelEvents& e) { return e.messages.size() == sent.size(); }));
  auto got = local_events.Get().messages;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].binary, sent[i].binary);
    EXPECT_EQ(got[i].bytes.size(), sent[i].bytes.size());
    EXPECT_TRUE(got[i].bytes == sent[i].bytes);
  }
}

TEST(AssociationTest, MessageOverRemoteLimitIsRefused) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;  // the remote's limit: 65536, as when the SDP has none
  ASSERT_TRUE(pair.StartAndConnect());
  EXPECT_EQ(pair.a().max_message_size(), 65536u);
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  EXPECT_EQ(ch.local->max_message_size(), 65536u);
  EXPECT_EQ(ch.remote->max_message_size(), 65536u);
  auto too_big = ch.local->Send(Pattern(65537, 1));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(Is(too_big.error(), ErrMessageTooLarge()));
  EXPECT_NE(too_big.error().Text().find("65537"), std::string::npos);
  auto too_big_text = ch.local->SendText(std::string(65537, 'x'));
  ASSERT_FALSE(too_big_text.has_value());
  EXPECT_TRUE(Is(too_big_text.error(), ErrMessageTooLarge()));
  // Refusing is not failing: the channel still carries the largest allowed.
  ASSERT_TRUE(ch.local->Send(Pattern(65536, 2)).has_value());
  ASSERT_TRUE(remote_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == 1; }));
  EXPECT_EQ(remote_events.Get().messages[0].bytes.size(), 65536u);
}

TEST(AssociationTest, EachChannelKnowsItsRemotesLimit) {
  const struct {
    const char* name;
    size_t a_told, b_told;  // what each side's SDP said of the other
    size_t a_limit, b_limit;
  } kCases[] = {
      {"64 KiB against 256 KiB", 65536, 262144, 65536, 262144},
      {"no limit is the 16 MiB usrsctp holds", 0, 65536, 16 * 1024 * 1024, 65536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Watched<ChannelEvents> local_events, remote_events;
    PairOptions options;
    options.remote_max_message_size = c.a_told;
    options.b_remote_max_message_size = c.b_told;
    AssociationPair pair(options);
    ASSERT_TRUE(pair.StartAndConnect());
    auto ch = OpenChannel(pair, true, local_events, remote_events);
    ASSERT_NE(ch.remote, nullptr);
    EXPECT_EQ(ch.local->max_message_size(), c.a_limit);
    EXPECT_EQ(ch.remote->max_message_size(), c.b_limit);
    EXPECT_EQ(pair.b().max_message_size(), c.b_limit);
  }
}

// Holds a handler until the test (or its end) lets it go.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { Open(); }
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  // What a handler keeps and waits on: its own copy, so the gate may go
  // while the handler is still returning from the wait.
  std::shared_future<void> Opened() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

TEST(AssociationTest, SlowHandlerOnOneChannelDelaysNoOtherChannel) {
  using SteadyClock = std::chrono::steady_clock;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  Watched<ChannelEvents> files_local, files_remote, pointer_local, pointer_remote;
  auto files = OpenChannel(pair, true, files_local, files_remote, "files");
  auto pointer = OpenChannel(pair, true, pointer_local, pointer_remote, "pointer");
  ASSERT_NE(files.remote, nullptr);
  ASSERT_NE(pointer.remote, nullptr);

  Gate gate;  // declared after the pair: opened before the pair closes
  Watched<int> files_seen;
  files.remote->OnMessage([&files_seen, opened = gate.Opened()](Message) {
    files_seen.Update([](int& n) { ++n; });
    opened.wait();
  });
  Watched<std::vector<SteadyClock::time_point>> arrivals;
  pointer.remote->OnMessage([&](Message) {
    const auto now = SteadyClock::now();
    arrivals.Update([now](auto& v) { v.push_back(now); });
  });

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(files.local->Send(Pattern(16 * 1024, i)).has_value());
  ASSERT_TRUE(files_seen.WaitFor([](int n) { return n == 1; }));

  constexpr int kMoves = 20;
  std::vector<SteadyClock::time_point> sent;
  for (int i = 0; i < kMoves; ++i) {
    sent.push_back(SteadyClock::now());
    ASSERT_TRUE(pointer.local->SendText("move").has_value());
  }
  ASSERT_TRUE(arrivals.WaitFor([](auto& v) { return v.size() == kMoves; }))
      << "pointer messages waited for the slow file handler";
  // All of them arrived while the file handler was still held.
  EXPECT_EQ(files_seen.Get(), 1);
  auto worst = SteadyClock::duration::zero();
  const auto got = arrivals.Get();
  for (int i = 0; i < kMoves; ++i) worst = std::max(worst, got[i] - sent[i]);
  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  RecordProperty("worst_pointer_delay_ms", static_cast<int>(worst_ms));
  // Far below any handler time: the handler is held until the test ends.
  EXPECT_LT(worst_ms, 1000);

  gate.Open();
  ASSERT_TRUE(files_seen.WaitFor([](int n) { return n == 4; }));
}

TEST(AssociationTest, BackloggedChannelPausesReceptionAndLosesNothing) {
  // More than the backlog a channel may hold (8 MiB) waits behind a held
  // handler; once released every message arrives, whole and in order.
  PairOptions options;
  options.remote_max_message_size = 262144;
  AssociationPair pair(options);
  ASSERT_TRUE(pair.StartAndConnect());
  Watched<ChannelEvents> local_events, remote_events;
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  Gate gate;
  Watched<std::vector<std::vector<uint8_t>>> got;
  ch.remote->OnMessage([&got, opened = gate.Opened()](Message m) {
    opened.wait();
    got.Update([&](auto& v) { v.push_back(std::move(m.bytes)); });
  });
  constexpr int kMessages = 48;  // 12 MiB
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(ch.local->Send(Pattern(262144, static_cast<uint8_t>(i))).has_value());
  }
  // Reception runs ahead of the held handler: most of the 12 MiB leave the
  // sender's queue before the handler takes its first message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ch.local->buffered_amount() > 6 * 1024 * 1024 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LE(ch.local->buffered_amount(), 6u * 1024 * 1024);
  gate.Open();
  ASSERT_TRUE(got.WaitFor([](auto& v) { return v.size() == kMessages; }, std::chrono::seconds(30)));
  const auto all = got.Get();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(all[i], Pattern(262144, static_cast<uint8_t>(i))) << i;
  }
}

TEST(AssociationTest, IncomingMessageOverOurLimitClosesTheChannel) {
  // a believes b takes 1 MiB; b reassembles at most 64 KiB.
  Watched<ChannelEvents> local_events, remote_events;
  PairOptions options;
  options.remote_max_message_size = 1 << 20;
  options.local_max_message_size = 65536;
  options.b_remote_max_message_size = 65536;
  AssociationPair pair(options);
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  ASSERT_TRUE(ch.local->Send(Pattern(300000, 3)).has_value());
  ASSERT_TRUE(remote_events.WaitFor(Closed));
  ASSERT_TRUE(local_events.WaitFor(Closed));
  auto seen = remote_events.Get();
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_TRUE(Is(seen.errors[0], ErrMessageOversize()));
  EXPECT_TRUE(seen.messages.empty());
  EXPECT_EQ(seen.order.back(), "close");
  EXPECT_EQ(pair.b().state(), AssociationState::kConnected);
}

TEST(AssociationTest, OrderedDeliveryUnderRandomLoss) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  const auto lossy = SeededLoss(12345, 10);
  pair.end_a().SetDropFilter(lossy);
  pair.end_b().SetDropFilter(lossy);
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m = Pattern(1000 + i * 13, static_cast<uint8_t>(i));
    std::memcpy(m.data(), &i, sizeof i);
    ASSERT_TRUE(ch.local->Send(m).has_value());
  }
  ASSERT_TRUE(remote_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == kMessages; },
                                    std::chrono::seconds(60)));
  auto got = remote_events.Get().messages;
  for (int i = 0; i < kMessages; ++i) {
    int seq = -1;
    std::memcpy(&seq, got[i].bytes.data(), sizeof seq);
    ASSERT_EQ(seq, i);
    ASSERT_EQ(got[i].bytes.size(), 1000u + i * 13);
  }
  pair.end_a().SetDropFilter(nullptr);
  pair.end_b().SetDropFilter(nullptr);
}

// The TSN of each DATA chunk in a raw SCTP packet, and the cumulative TSN
// of each SACK (or NR-SACK) in it.
struct PacketChunks {
  std::vector<uint32_t> data_tsns;
  std::vector<uint32_t> cumulative_acks;
};

PacketChunks ParseChunks(std::span<const uint8_t> packet) {
  constexpr size_t kCommonHeader = 12;
  constexpr uint8_t kData = 0, kSack = 3, kNrSack = 16;
  PacketChunks out;
  size_t at = kCommonHeader;
  while (at + 8 <= packet.size()) {
    const uint8_t type = packet[at];
    const size_t length = (size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < 4) break;
    uint32_t field = 0;
    std::memcpy(&field, &packet[at + 4], sizeof field);
    if (type == kData) out.data_tsns.push_back(ntohl(field));
    if (type == kSack || type == kNrSack) out.cumulative_acks.push_back(ntohl(field));
    at += (length + 3) & ~size_t{3};
  }
  return out;
}

// TSN comparison modulo 2^32 (RFC 1982), as SCTP counts them.
bool TsnAtLeast(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

TEST(AssociationTest, MessageAfterAQuietSpellLeavesWholeWithoutWaitingForSacks) {
  // A download keeps a few chunks in flight and sends the next only when the
  // reader acknowledges one, so the association falls quiet between
  // messages. The next message must leave in one burst within the window
  // the association already earned, not four packets per round trip.
  Watched<ChannelEvents> local_events, remote_events;
  struct Wire {
    uint32_t highest_sent = 0;
    bool any_sent = false;
    uint32_t acked = 0;
    bool any_acked = false;
    bool quiet = false;             // from here on a's new TSNs are counted
    std::set<uint32_t> sent_after;  // distinct TSNs a sent once quiet
    bool drop_sacks = false;
  };
  Watched<Wire> wire;  // outlives the pair, whose threads call the filters
  AssociationPair pair(PairOptions{.remote_max_message_size = 262144});
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);

  pair.end_a().SetDropFilter([&wire](std::span<const uint8_t> packet) {
    const PacketChunks chunks = ParseChunks(packet);
    wire.Update([&](Wire& w) {
      for (uint32_t tsn : chunks.data_tsns) {
        if (!w.any_sent || TsnAtLeast(tsn, w.highest_sent)) w.highest_sent = tsn;
        w.any_sent = true;
        if (w.quiet) w.sent_after.insert(tsn);
      }
    });
    return false;
  });
  pair.end_b().SetDropFilter([&wire](std::span<const uint8_t> packet) {
    const PacketChunks chunks = ParseChunks(packet);
    bool drop = false;
    wire.Update([&](Wire& w) {
      for (uint32_t ack : chunks.cumulative_acks) {
        if (!w.any_acked || TsnAtLeast(ack, w.acked)) w.acked = ack;
        w.any_acked = true;
      }
      drop = w.drop_sacks;
    });
    return drop;
  });

  // A backlog grows the congestion window well past one message.
  constexpr int kWarmUp = 48;
  constexpr size_t kMessage = 44000;  // a file chunk's sealed record
  const std::vector<uint8_t> message = Pattern(kMessage, 9);
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(ch.local->Send(message).has_value());
  ASSERT_TRUE(remote_events.WaitFor(
      [](ChannelEvents& e) { return e.messages.size() == static_cast<size_t>(kWarmUp); }));
  // Quiet: everything sent is acknowledged. From now on nothing reaches a,
  // so whatever a sends next, it sends without a SACK's go-ahead.
  ASSERT_TRUE(wire.WaitFor(
      [](Wire& w) { return w.any_sent && w.any_acked && TsnAtLeast(w.acked, w.highest_sent); }));
  wire.Update([](Wire& w) {
    w.quiet = true;
    w.drop_sacks = true;
  });

  ASSERT_TRUE(ch.local->Send(message).has_value());
  // 1200-byte packets carry at most 1172 bytes of a message each.
  const size_t packets = (kMessage + 1171) / 1172;
  EXPECT_TRUE(wire.WaitFor([&](Wire& w) { return w.sent_after.size() >= packets; },
                           std::chrono::seconds(5)))
      << "distinct DATA chunks sent without a SACK: " << wire.Get().sent_after.size() << " of "
      << packets;
  pair.end_a().SetDropFilter(nullptr);
  pair.end_b().SetDropFilter(nullptr);
}

TEST(AssociationTest, ChannelWithoutRetransmissionsLosesWhatTheWireLoses) {
  Watched<ChannelEvents> local_events, remote_events, marker_local, marker_remote;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events, "control_fast",
                        InitWith([](DataChannelInit& i) {
                          i.ordered = false;
                          i.max_retransmits = 0;
                        }));
  ASSERT_NE(ch.remote, nullptr);
  EXPECT_FALSE(ch.remote->ordered());
  EXPECT_EQ(ch.remote->max_retransmits(), 0);
  auto reliable = OpenChannel(pair, true, marker_local, marker_remote, "control_reliable");
  ASSERT_NE(reliable.remote, nullptr);
  pair.end_a().SetDropFilter(SeededLoss(99, 30));
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(ch.local->Send(Pattern(1000, static_cast<uint8_t>(i))).has_value());
  }
  // The marker's first copy leaves after every one of the 200 and the path
  // keeps order: when the marker is in, so is every survivor.
  ASSERT_TRUE(reliable.local->SendText("marker").has_value());
  ASSERT_TRUE(marker_remote.WaitFor([](ChannelEvents& e) { return !e.messages.empty(); },
                                    std::chrono::seconds(30)));
  const size_t survivors = remote_events.Get().messages.size();
  EXPECT_GT(survivors, 0u);
  EXPECT_LT(survivors, static_cast<size_t>(kMessages));  // nothing lost was sent again
  EXPECT_EQ(pair.b().state(), AssociationState::kConnected);
  pair.end_a().SetDropFilter(nullptr);
}

TEST(AssociationTest, BufferedAmountRisesAndLowThresholdFires) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  constexpr size_t kThreshold = 64 * 1024;
  ch.local->SetBufferedAmountLowThreshold(kThreshold);
  // No acknowledgements come back: usrsctp's buffer fills, then our queue.
  std::atomic<bool> stalled{true};
  pair.end_b().SetDropFilter([&](std::span<const uint8_t>) { return stalled.load(); });
  const std::vector<uint8_t> chunk = Pattern(65536, 9);
  size_t sent = 0;
  while (ch.local->buffered_amount() <= 4 * kThreshold && sent < 4096) {
    ASSERT_TRUE(ch.local->Send(chunk).has_value());
    ++sent;
  }
  EXPECT_GT(ch.local->buffered_amount(), 4 * kThreshold);
  EXPECT_EQ(local_events.Get().buffered_low, 0);
  stalled.store(false);
  ASSERT_TRUE(local_events.WaitFor([](ChannelEvents& e) { return e.buffered_low > 0; },
                                   std::chrono::seconds(30)));
  EXPECT_LE(ch.local->buffered_amount(), kThreshold);
  ASSERT_TRUE(remote_events.WaitFor([&](ChannelEvents& e) { return e.messages.size() == sent; },
                                    std::chrono::seconds(30)));
  EXPECT_EQ(ch.local->buffered_amount(), 0u);
}

// Messages queued behind a full usrsctp buffer leave as acknowledgements make
// room, even when usrsctp's write upcall never comes (it was seen to stop for
// good under load, leaving the queue stranded and its sender waiting with
// nothing in flight). Messages of a few KiB, as a command's output sends them.
TEST(AssociationTest, QueuedMessagesLeaveWithoutAWriteUpcall) {
  const struct {
    const char* name;
    int loss_percent;
  } kCases[] = {{"no loss", 0}, {"3% loss both ways", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Watched<ChannelEvents> local_events, remote_events;
    AssociationPair pair;
    ASSERT_TRUE(pair.StartAndConnect());
    auto ch = OpenChannel(pair, true, local_events, remote_events);
    ASSERT_NE(ch.remote, nullptr);
    const auto lossy = SeededLoss(4242, c.loss_percent);
    pair.end_a().SetDropFilter(lossy);
    pair.end_b().SetDropFilter(lossy);
    AssociationTestPeer::IgnoreUpcalls(pair.a(), true);
    // One direction is cut while the messages are handed over, so that no
    // acknowledgement makes room and the queue is surely used: the sending
    // side would otherwise drain a fast pair as quickly as the loop fills it.
    pair.end_b().SetDropFilter([](std::span<const uint8_t>) { return true; });
    // Several times usrsctp's send buffer, so most of it waits in our queue.
    constexpr int kMessages = 1500;
    const std::vector<uint8_t> body = Pattern(4300, 3);
    for (int i = 0; i < kMessages; ++i) {
      std::vector<uint8_t> m = body;
      std::memcpy(m.data(), &i, sizeof i);
      ASSERT_TRUE(ch.local->Send(m).has_value());
    }
    EXPECT_GT(ch.local->buffered_amount(), 0u);  // the queue was used
    pair.end_b().SetDropFilter(lossy);
    EXPECT_TRUE(remote_events.WaitFor(
        [](ChannelEvents& e) { return e.messages.size() == kMessages; }, std::chrono::seconds(30)))
        << "delivered " << remote_events.Get().messages.size() << ", still buffered "
        << ch.local->buffered_amount();
    const auto got = remote_events.Get().messages;
    for (size_t i = 0; i < got.size(); ++i) {
      int seq = -1;
      std::memcpy(&seq, got[i].bytes.data(), sizeof seq);
      ASSERT_EQ(seq, static_cast<int>(i));
    }
    EXPECT_EQ(ch.local->buffered_amount(), 0u);
    AssociationTestPeer::IgnoreUpcalls(pair.a(), false);
    pair.end_a().SetDropFilter(nullptr);
    pair.end_b().SetDropFilter(nullptr);
  }
}

TEST(AssociationTest, ChannelCloseReachesTheOtherSide) {
  const struct {
    const char* name;
    bool closer_is_opener;
  } kCases[] = {{"closed by the side that opened it", true}, {"closed by the other side", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Watched<ChannelEvents> local_events, remote_events;
    AssociationPair pair;
    ASSERT_TRUE(pair.StartAndConnect());
    auto ch = OpenChannel(pair, true, local_events, remote_events);
    ASSERT_NE(ch.remote, nullptr);
    // A message sent just before the close still arrives, ahead of it.
    auto& closer = c.closer_is_opener ? ch.local : ch.remote;
    auto& closer_peer_events = c.closer_is_opener ? remote_events : local_events;
    ASSERT_TRUE(closer->SendText("last words").has_value());
    closer->Close();
    closer->Close();
    ASSERT_TRUE(local_events.WaitFor(Closed));
    ASSERT_TRUE(remote_events.WaitFor(Closed));
    EXPECT_EQ(ch.local->state(), DataChannelState::kClosed);
    EXPECT_EQ(ch.remote->state(), DataChannelState::kClosed);
    auto peer_seen = closer_peer_events.Get();
    ASSERT_EQ(peer_seen.messages.size(), 1u);
    EXPECT_EQ(peer_seen.order, (std::vector<std::string>{"open", "message", "close"}));
    EXPECT_EQ(local_events.Get().closes, 1);
    auto after = ch.local->SendText("too late");
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(Is(after.error(), ErrChannelNotOpen()));
    // The association lives on and the stream can carry a new channel.
    Watched<ChannelEvents> again_local, again_remote;
    auto again = OpenChannel(pair, true, again_local, again_remote, "again");
    ASSERT_NE(again.remote, nullptr);
    EXPECT_EQ(again.remote->label(), "again");
  }
}

TEST(AssociationTest, AssociationCloseReachesTheRemote) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  const auto start = std::chrono::steady_clock::now();
  pair.a().Close();
  pair.a().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(ch.local->state(), DataChannelState::kClosed);
  ASSERT_TRUE(pair.b_events().WaitFor([](SideEvents& e) {
    return !e.states.empty() && e.states.back() == AssociationState::kClosed;
  }));
  ASSERT_TRUE(remote_events.WaitFor(Closed));
  // a was closed by its owner: no callback of a's ran for it.
  EXPECT_EQ(local_events.Get().closes, 0);
  EXPECT_FALSE(pair.a().CreateDataChannel("after").has_value());
}

TEST(AssociationTest, CloseFromInsideACallbackDoesNotDeadlock) {
  Watched<ChannelEvents> local_events, remote_events;
  Watched<int> closed;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  Association& b = pair.b();
  ch.remote->OnMessage([&b, &closed](Message) {
    b.Close();
    closed.Update([](int& n) { ++n; });
  });
  ASSERT_TRUE(ch.local->SendText("close yourself").has_value());
  ASSERT_TRUE(closed.WaitFor([](int n) { return n == 1; }));
  EXPECT_EQ(b.state(), AssociationState::kClosed);
  ASSERT_TRUE(pair.a_events().WaitFor([](SideEvents& e) {
    return !e.states.empty() && e.states.back() == AssociationState::kClosed;
  }));
}

TEST(AssociationTest, OnOpenSetAfterOpeningRunsOnce) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  Watched<int> late_opens;
  ch.local->OnOpen([&late_opens] { late_opens.Update([](int& n) { ++n; }); });
  ASSERT_TRUE(late_opens.WaitFor([](int n) { return n >= 1; }));
  // A message round trip puts everything queued before it behind us.
  ch.remote->OnMessage([remote = ch.remote.get()](Message m) { (void)remote->Send(m.bytes); });
  ch.local->OnMessage([&late_opens](Message) { late_opens.Update([](int& n) { n += 100; }); });
  ASSERT_TRUE(ch.local->SendText("ping").has_value());
  ASSERT_TRUE(late_opens.WaitFor([](int n) { return n >= 100; }));
  EXPECT_EQ(late_opens.Get(), 101);
  EXPECT_EQ(local_events.Get().opens, 1);
}

TEST(AssociationTest, CreateDataChannelRefusesBadSettings) {
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  EXPECT_FALSE(pair.a().Start().has_value());  // once only
  auto taken = pair.a().CreateDataChannel("taken", Negotiated(4));
  ASSERT_TRUE(taken.has_value());
  const struct {
    const char* name;
    std::string label;
    DataChannelInit init;
  } kCases[] = {
      {"both partial reliability limits", "x", InitWith([](DataChannelInit& i) {
         i.max_retransmits = 1;
         i.max_packet_life_time_ms = 5;
       })},
      {"negotiated without an id", "x", InitWith([](DataChannelInit& i) { i.negotiated = true; })},
      {"id in use", "x", Negotiated(4)},
      {"reserved id", "x", Negotiated(65535)},
      {"id beyond the agreed streams", "x", Negotiated(2000)},
      {"label too long", std::string(70000, 'l'), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pair.a().CreateDataChannel(c.label, c.init).has_value());
  }
}

TEST(AssociationTest, MalformedDcepAndGarbagePacketsAreSurvived) {
  Watched<ChannelEvents> local_events, remote_events;
  AssociationPair pair;
  ASSERT_TRUE(pair.StartAndConnect());
  auto ch = OpenChannel(pair, true, local_events, remote_events);
  ASSERT_NE(ch.remote, nullptr);
  const uint16_t used = ch.local->id();
  auto valid_open = *SerializeDcepOpen(
      DcepOpen{true, DcepReliability::kReliable, 0, kDcepPriorityNormal, "dup", ""});
  const struct {
    const char* name;
    uint16_t stream;
    uint32_t ppid;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"unknown message type", 10, kPpidDcep, {0x7f}},
      {"short OPEN", 10, kPpidDcep, {0x03, 0x00, 0x01}},
      {"OPEN lengths past the end", 10, kPpidDcep, {0x03, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}},
      {"unknown channel type", 10, kPpidDcep, {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ACK with a tail", 10, kPpidDcep, {0x02, 0x00}},
      {"ACK for no channel", 12, kPpidDcep, {0x02}},
      {"OPEN on a stream in use", used, kPpidDcep, valid_open},
      {"data on a stream without a channel", 14, kPpidBinary, {1, 2, 3}},
      {"unknown PPID", used, 99, {1, 2, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AssociationTestPeer::SendRaw(pair.a(), c.stream, c.ppid, c.bytes).has_value());
  }
  std::mt19937 rng(7);
  const std::vector<std::vector<uint8_t>> garbage = {
      {},
      {0x13},
      Pattern(12, 1),    // a common header and nothing else
      Pattern(1200, 2),  // a full packet of noise: bad checksum
      std::vector<uint8_t>(65536, 0xff),
  };
  for (const auto& g : garbage) pair.b().HandlePacket(g);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> noise(std::uniform_int_distribution<size_t>(0, 1500)(rng));
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    pair.b().HandlePacket(noise);
  }
  // The channel still works both ways, and nothing was announced.
  ASSERT_TRUE(ch.local->SendText("still here").has_value());
  ASSERT_TRUE(remote_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == 1; }));
  ASSERT_TRUE(ch.remote->SendText("me too").has_value());
  ASSERT_TRUE(local_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == 1; }));
  EXPECT_EQ(pair.b_events().Get().remote_channels.size(), 1u);
  EXPECT_EQ(pair.b().state(), AssociationState::kConnected);
  EXPECT_EQ(ch.remote->state(), DataChannelState::kOpen);
  EXPECT_TRUE(remote_events.Get().errors.empty());
}

TEST(AssociationTest, NoThreadsLeftAfterEveryAssociationCloses) {
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second round runs on a restarted usrsctp
    Watched<ChannelEvents> local_events, remote_events;
    {
      AssociationPair pair;
      ASSERT_TRUE(pair.StartAndConnect());
      EXPECT_TRUE(UsrsctpRunning());
      auto ch = OpenChannel(pair, true, local_events, remote_events);
      ASSERT_NE(ch.remote, nullptr);
      ASSERT_TRUE(ch.local->SendText("hello").has_value());
      ASSERT_TRUE(remote_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == 1; }));
    }
    EXPECT_FALSE(UsrsctpRunning());
    Watched<int> dummy;
    // Joined threads leave /proc a moment after join returns.
    EXPECT_TRUE(
        dummy.WaitFor([&](int) { return ThreadCount() == before; }, std::chrono::seconds(5)))
        << "threads: before " << before << ", now " << ThreadCount();
  }
}

TEST(AssociationTest, AHoldKeepsTheStackRunningAcrossAssociations) {
  ASSERT_FALSE(UsrsctpRunning());
  {
    UsrsctpHold hold = UsrsctpHold::Acquire();
    EXPECT_TRUE(UsrsctpRunning());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);  // the second association starts on the held stack
      Watched<ChannelEvents> local_events, remote_events;
      AssociationPair pair;
      ASSERT_TRUE(pair.StartAndConnect());
      auto ch = OpenChannel(pair, true, local_events, remote_events);
      ASSERT_NE(ch.remote, nullptr);
      ASSERT_TRUE(ch.local->SendText("hello").has_value());
      ASSERT_TRUE(remote_events.WaitFor([](ChannelEvents& e) { return e.messages.size() == 1; }));
    }
    EXPECT_TRUE(UsrsctpRunning());
    UsrsctpHold moved = std::move(hold);
    EXPECT_TRUE(UsrsctpRunning());
  }
  EXPECT_FALSE(UsrsctpRunning());
}

}  // namespace
}  // namespace qv::rtc::sctp
