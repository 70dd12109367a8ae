#include "rtc/dtls/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/fake_clock.h"
#include "rtc/dtls/records.h"
#include "rtc/dtls/test_util.h"

namespace qv::rtc::dtls {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::TransportPair;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The handshake message types in the epoch-0 handshake records of a
// datagram, in order (fragments of one message count once per fragment).
std::vector<uint8_t> HandshakeTypes(std::span<const uint8_t> datagram) {
  std::vector<uint8_t> types;
  size_t at = 0;
  while (at + kRecordHeaderBytes <= datagram.size()) {
    const size_t len = static_cast<size_t>(datagram[at + 11]) << 8 | datagram[at + 12];
    const bool epoch0 = datagram[at + 3] == 0 && datagram[at + 4] == 0;
    if (datagram[at] == 22 && epoch0 && len >= 1 &&
        at + kRecordHeaderBytes + len <= datagram.size()) {
      types.push_back(datagram[at + kRecordHeaderBytes]);
    }
    at += kRecordHeaderBytes + len;
  }
  return types;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::vector<uint8_t>& v, uint8_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct ClientHelloInfo {
  bool ok = false;
  std::vector<uint16_t> groups;  // supported_groups, in order
  bool has_key_share = false;
  bool has_use_srtp = false;
};

uint32_t Be(std::span<const uint8_t> b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// Reads a whole DTLS ClientHello handshake message (12-byte header first).
ClientHelloInfo ParseClientHello(std::span<const uint8_t> m) {
  ClientHelloInfo info;
  if (m.size() < 12 || m[0] != 1) return info;
  const size_t len = Be(m, 1, 3);
  if (Be(m, 6, 3) != 0 || Be(m, 9, 3) != len || m.size() != 12 + len) return info;
  auto body = m.subspan(12);
  size_t at = 2 + 32;  // version, random
  auto skip = [&](size_t len_bytes) {
    if (at + len_bytes > body.size()) return false;
    const size_t n = Be(body, at, len_bytes);
    at += len_bytes + n;
    return at <= body.size();
  };
  if (!skip(1) || !skip(1) || !skip(2) || !skip(1))
    return info;  // session, cookie, suites, compression
  if (at + 2 > body.size()) return info;
  const size_t ext_end = at + 2 + Be(body, at, 2);
  at += 2;
  if (ext_end != body.size()) return info;
  while (at + 4 <= ext_end) {
    const uint32_t type = Be(body, at, 2);
    const size_t n = Be(body, at + 2, 2);
    at += 4;
    if (at + n > ext_end) return info;
    if (type == 10 && n >= 2) {
      const size_t list = Be(body, at, 2);
      if (list + 2 != n || list % 2 != 0) return info;
      for (size_t i = 0; i < list; i += 2)
        info.groups.push_back(static_cast<uint16_t>(Be(body, at + 2 + i, 2)));
    }
    if (type == 51) info.has_key_share = true;
    if (type == 14) info.has_use_srtp = true;
    at += n;
  }
  info.ok = at == ext_end;
  return info;
}

TEST(DtlsHandshakeTest, ConnectsWithBothSidesPinningEachOther) {
  FakeClock clock;
  TransportPair pair(clock);
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(pair.WaitConnected());

  const auto client_der = pair.client->RemoteCertificateDer();
  const auto server_der = pair.server->RemoteCertificateDer();
  EXPECT_TRUE(std::ranges::equal(client_der, pair.server_cert->Der()));
  EXPECT_TRUE(std::ranges::equal(server_der, pair.client_cert->Der()));
  for (Transport* t : {pair.client.get(), pair.server.get()}) {
    EXPECT_EQ(t->GetState(), State::kConnected);
    EXPECT_EQ(t->VersionText(), "FEFD");
    EXPECT_EQ(t->NegotiatedGroup(), "X25519");
    EXPECT_EQ(t->SelectedSrtpProfile(), SrtpProfile::kAeadAes128Gcm);
    EXPECT_FALSE(t->Failure().has_value());
  }
  const std::vector<State> want = {State::kConnecting, State::kConnected};
  EXPECT_EQ(pair.client_rec.States(), want);
  EXPECT_EQ(pair.server_rec.States(), want);
}

TEST(DtlsHandshakeTest, HelloHookSeesOurClientHelloOnce) {
  FakeClock clock;
  TransportPair pair(clock);
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(pair.WaitConnected());
  EXPECT_TRUE(pair.server_rec.Hellos().empty());  // a server sends none
  const auto hellos = pair.client_rec.Hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const ClientHelloInfo info = ParseClientHello(hellos[0]);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.groups, (std::vector<uint16_t>{0x001d, 0x0017, 0x0018}));
  EXPECT_TRUE(info.has_use_srtp);
  // DTLS 1.2 puts no key shares in its hello; the recorder reads none.
  EXPECT_FALSE(info.has_key_share);
}

TEST(DtlsHandshakeTest, GroupsAreOfferedInOrderAndOneIsChosen) {
  const struct {
    const char* name;
    std::vector<std::string> client_groups;
    std::vector<std::string> server_groups;
    std::vector<uint16_t> want_offer;
    std::string want_group;
  } kCases[] = {
      {"defaults",
       {"X25519", "P-256", "P-384"},
       {"X25519", "P-256", "P-384"},
       {0x001d, 0x0017, 0x0018},
       "X25519"},
      // DTLS 1.2 also reads the list as the curves a certificate may use,
      // so P-256 stays in it for the ECDSA P-256 certificates.
      {"client prefers P-384",
       {"P-384", "X25519", "P-256"},
       {"X25519", "P-256", "P-384"},
       {0x0018, 0x001d, 0x0017},
       "P-384"},
      {"server has P-256 only",
       {"X25519", "P-256", "P-384"},
       {"P-256"},
       {0x001d, 0x0017, 0x0018},
       "P-256"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TransportPair pair(
        clock, [&](TransportConfig& cfg) { cfg.groups = c.client_groups; },
        [&](TransportConfig& cfg) { cfg.groups = c.server_groups; });
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    const auto hellos = pair.client_rec.Hellos();
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(ParseClientHello(hellos[0]).groups, c.want_offer);
    EXPECT_EQ(pair.client->NegotiatedGroup(), c.want_group);
    EXPECT_EQ(pair.server->NegotiatedGroup(), c.want_group);
  }
}

TEST(DtlsHandshakeTest, HandshakeDatagramsKeepToTheMtu) {
  const size_t kMtus[] = {1200, 576, 300};
  for (size_t mtu : kMtus) {
    SCOPED_TRACE(mtu);
    FakeClock clock;
    auto set_mtu = [mtu](TransportConfig& cfg) { cfg.mtu = mtu; };
    TransportPair pair(clock, set_mtu, set_mtu);
    std::mutex mu;
    size_t largest = 0, datagrams = 0, records = 0;
    auto measure = [&](std::span<const uint8_t> d) {
      std::lock_guard lock(mu);
      largest = std::max(largest, d.size());
      ++datagrams;
      for (size_t at = 0; at + kRecordHeaderBytes <= d.size(); ++records) {
        at += kRecordHeaderBytes + (static_cast<size_t>(d[at + 11]) << 8 | d[at + 12]);
      }
      return false;
    };
    pair.client_end->SetDropFilter(measure);
    pair.server_end->SetDropFilter(measure);
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    std::lock_guard lock(mu);
    EXPECT_LE(largest, mtu);
    // Small records share datagrams instead of going one by one.
    EXPECT_LT(datagrams, records);
  }
}

TEST(DtlsHandshakeTest, ServerStartedLateReplaysTheEarlyHello) {
  FakeClock clock;
  TransportPair pair(clock);
  ASSERT_TRUE(pair.client->Start().has_value());
  // The client's hello reaches the server before the server starts, as when
  // ICE connects on one side first.
  ASSERT_TRUE(clock.AwaitPendingTimers(2));
  ASSERT_TRUE(pair.server->Start().has_value());
  EXPECT_TRUE(pair.WaitConnected());
}

TEST(DtlsHandshakeTest, TheConnectedCallbackMayReadTheTransport) {
  FakeClock clock;
  std::atomic<Transport*> self{nullptr};
  Recorder rec;
  std::mutex mu;
  std::optional<SrtpKeyMaterial> keys_in_callback;
  TransportPair pair(clock, [&](TransportConfig& cfg) {
    cfg.on_state = [&](State s) {
      if (s == State::kConnected) {
        auto keys = self.load()->ExportSrtpKeys();  // would deadlock under our lock
        std::lock_guard lock(mu);
        if (keys) keys_in_callback = *keys;
      }
      rec.OnState(s);
    };
  });
  self = pair.client.get();
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(rec.WaitState(State::kConnected));
  std::lock_guard lock(mu);
  ASSERT_TRUE(keys_in_callback.has_value());
  EXPECT_EQ(keys_in_callback->profile, SrtpProfile::kAeadAes128Gcm);
}

class DtlsDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.StartBoth());
    ASSERT_TRUE(pair_.WaitConnected());
  }
  FakeClock clock_;
  TransportPair pair_{clock_};
};

TEST_F(DtlsDataTest, CarriesRecordsOfEverySizeBothWaysInOrder) {
  const size_t kSizes[] = {1, 2, 1000, 1200, 5000, 16384};
  std::vector<std::vector<uint8_t>> sent;
  for (size_t size : kSizes) {
    std::vector<uint8_t> packet(size);
    for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 7 + size);
    sent.push_back(packet);
    EXPECT_TRUE(pair_.client->Send(packet)) << size;
    packet[0] ^= 0xff;  // the other direction carries different bytes
    EXPECT_TRUE(pair_.server->Send(packet)) << size;
  }
  ASSERT_TRUE(pair_.server_rec.WaitData(sent.size()));
  ASSERT_TRUE(pair_.client_rec.WaitData(sent.size()));
  const auto at_server = pair_.server_rec.Data();
  const auto at_client = pair_.client_rec.Data();
  ASSERT_EQ(at_server.size(), sent.size());
  ASSERT_EQ(at_client.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].size());
    EXPECT_EQ(at_server[i], sent[i]);
    auto flipped = sent[i];
    flipped[0] ^= 0xff;
    EXPECT_EQ(at_client[i], flipped);
  }
}

TEST_F(DtlsDataTest, ConcurrentSendersLoseNothingAndKeepTheirOwnOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::vector<uint8_t> p = {static_cast<uint8_t>(t), static_cast<uint8_t>(i >> 8),
                                          static_cast<uint8_t>(i)};
          EXPECT_TRUE(pair_.client->Send(p));
        }
      });
    }
    // Traffic the other way at the same time.
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(pair_.server->Send(std::vector<uint8_t>{9}));
  }
  ASSERT_TRUE(pair_.server_rec.WaitData(kThreads * kEach));
  ASSERT_TRUE(pair_.client_rec.WaitData(kEach));
  int next[kThreads] = {};
  for (const auto& p : pair_.server_rec.Data()) {
    ASSERT_EQ(p.size(), 3u);
    ASSERT_LT(p[0], kThreads);
    EXPECT_EQ(p[1] << 8 | p[2], next[p[0]]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(DtlsDataTest, RefusesWhatNoRecordCanHold) {
  EXPECT_FALSE(pair_.client->Send(std::vector<uint8_t>(16385, 1)));
  EXPECT_FALSE(pair_.client->Send({}));
}

TEST_F(DtlsDataTest, ACallbackMaySendAndCloseFromInside) {
  Transport* server = pair_.server.get();
  // The server echoes, from inside its receiver, and then closes itself.
  server->SetReceiver([server](std::span<const uint8_t> d) {
    server->Send(d);
    server->Close();
  });
  ASSERT_TRUE(pair_.client->Send(Bytes("ping")));
  ASSERT_TRUE(pair_.client_rec.WaitData(1));
  EXPECT_EQ(pair_.client_rec.Data()[0], Bytes("ping"));
  EXPECT_TRUE(pair_.client_rec.WaitState(State::kClosed));
  EXPECT_EQ(server->GetState(), State::kClosed);
}

TEST(DtlsDataHoldTest, DataBeforeAReceiverWaitsForIt) {
  FakeClock clock;
  TransportPair pair(clock);
  pair.server->SetReceiver({});
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(pair.WaitConnected());
  ASSERT_TRUE(pair.client->Send(Bytes("first")));
  ASSERT_TRUE(pair.client->Send(Bytes("second")));
  // Round trip the other way so both records have reached the server.
  ASSERT_TRUE(pair.server->Send(Bytes("marker")));
  ASSERT_TRUE(pair.client_rec.WaitData(1));
  ASSERT_TRUE(pair.client->Send(Bytes("third")));
  Recorder late;
  // Wait until all three are held before attaching.
  for (int i = 0; i < 1000 && pair.server_rec.Data().empty(); ++i) {
    pair.server->SetReceiver([&late](std::span<const uint8_t> d) { late.OnData(d); });
    if (late.WaitData(3, 5ms)) break;
    pair.server->SetReceiver({});
  }
  ASSERT_TRUE(late.WaitData(3));
  const auto got = late.Data();
  EXPECT_EQ(got[0], Bytes("first"));
  EXPECT_EQ(got[1], Bytes("second"));
  EXPECT_EQ(got[2], Bytes("third"));
}

TEST(DtlsSrtpTest, KeysAreMirroredForTheSelectedProfile) {
  const struct {
    const char* name;
    std::vector<SrtpProfile> client, server;
    SrtpProfile want;
    size_t key_bytes, salt_bytes;
  } kCases[] = {
      {"defaults pick GCM",
       {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80},
       {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80},
       SrtpProfile::kAeadAes128Gcm,
       16,
       12},
      {"only CM offered",
       {SrtpProfile::kAes128CmSha1_80},
       {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80},
       SrtpProfile::kAes128CmSha1_80,
       16,
       14},
      {"server accepts only CM",
       {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80},
       {SrtpProfile::kAes128CmSha1_80},
       SrtpProfile::kAes128CmSha1_80,
       16,
       14},
      {"AES-256 GCM",
       {SrtpProfile::kAeadAes256Gcm},
       {SrtpProfile::kAeadAes256Gcm},
       SrtpProfile::kAeadAes256Gcm,
       32,
       12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TransportPair pair(
        clock, [&](TransportConfig& cfg) { cfg.srtp_profiles = c.client; },
        [&](TransportConfig& cfg) { cfg.srtp_profiles = c.server; });
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    auto ck = pair.client->ExportSrtpKeys();
    auto sk = pair.server->ExportSrtpKeys();
    ASSERT_TRUE(ck.has_value()) << ck.error().Text();
    ASSERT_TRUE(sk.has_value()) << sk.error().Text();
    EXPECT_EQ(ck->profile, c.want);
    EXPECT_EQ(sk->profile, c.want);
    EXPECT_EQ(ck->local_key.size(), c.key_bytes);
    EXPECT_EQ(ck->local_salt.size(), c.salt_bytes);
    EXPECT_EQ(ck->local_key, sk->remote_key);
    EXPECT_EQ(ck->local_salt, sk->remote_salt);
    EXPECT_EQ(ck->remote_key, sk->local_key);
    EXPECT_EQ(ck->remote_salt, sk->local_salt);
    EXPECT_NE(ck->local_key, ck->remote_key);
    EXPECT_NE(ck->local_salt, ck->remote_salt);
  }
}

TEST(DtlsSrtpTest, NoKeysWithoutAProfileOrAConnection) {
  FakeClock clock;
  TransportPair pair(clock, [](TransportConfig& cfg) { cfg.srtp_profiles.clear(); });
  EXPECT_FALSE(pair.client->ExportSrtpKeys().has_value());  // not connected
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(pair.WaitConnected());
  EXPECT_EQ(pair.server->SelectedSrtpProfile(), SrtpProfile::kNone);
  auto keys = pair.server->ExportSrtpKeys();
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().Text(), "dtls: no SRTP profile was negotiated");
}

TEST(DtlsPinningTest, AWrongFingerprintFailsBothSidesAndCarriesNoData) {
  const struct {
    const char* name;
    bool client_pins_wrong;
  } kCases[] = {
      {"client pins a stranger", true},
      {"server pins a stranger", false},
  };
  auto stranger = Certificate::Generate();
  ASSERT_TRUE(stranger.has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto pin_stranger = [&](TransportConfig& cfg) {
      cfg.remote_fingerprint.value = (*stranger)->Fingerprint();
    };
    TransportPair pair(clock, c.client_pins_wrong ? pin_stranger : TransportPair::Tweak(),
                       c.client_pins_wrong ? TransportPair::Tweak() : pin_stranger);
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.client_rec.WaitState(State::kFailed));
    ASSERT_TRUE(pair.server_rec.WaitState(State::kFailed));
    Transport* refuser = c.client_pins_wrong ? pair.client.get() : pair.server.get();
    Transport* refused = c.client_pins_wrong ? pair.server.get() : pair.client.get();
    ASSERT_TRUE(refuser->Failure().has_value());
    EXPECT_TRUE(Is(*refuser->Failure(), ErrFingerprintMismatch())) << refuser->Failure()->Text();
    ASSERT_TRUE(refused->Failure().has_value());
    EXPECT_NE(refused->Failure()->Text().find("peer sent fatal alert"), std::string::npos)
        << refused->Failure()->Text();
    EXPECT_FALSE(pair.client->Send(Bytes("secret")));
    EXPECT_FALSE(pair.server->Send(Bytes("secret")));
    EXPECT_TRUE(pair.client->RemoteCertificateDer().empty());
    EXPECT_TRUE(pair.server->RemoteCertificateDer().empty());
    EXPECT_TRUE(pair.client_rec.Data().empty());
    EXPECT_TRUE(pair.server_rec.Data().empty());
    for (auto& rec : {&pair.client_rec, &pair.server_rec}) {
      const auto states = rec->States();
      EXPECT_EQ(std::count(states.begin(), states.end(), State::kConnected), 0);
    }
  }
}

TEST(DtlsRetransmitTest, LostFirstHelloAndFirstServerFlightAreResent) {
  // OpenSSL checks its retransmission deadlines against real time, so this
  // runs on the real clock with a short first interval.
  std::atomic<int> hellos_seen{0}, server_flights_seen{0};
  std::atomic<bool> dropping_server_flight{false}, server_flight_dropped{false};
  TransportPair pair(
      RealClock(), [](TransportConfig& cfg) { cfg.initial_retransmit = 50ms; },
      [](TransportConfig& cfg) { cfg.initial_retransmit = 50ms; });
  pair.client_end->SetDropFilter([&](std::span<const uint8_t> d) {
    if (!Contains(HandshakeTypes(d), 1)) return false;
    return hellos_seen.fetch_add(1) == 0;  // the first ClientHello only
  });
  pair.server_end->SetDropFilter([&](std::span<const uint8_t> d) {
    const auto types = HandshakeTypes(d);
    if (Contains(types, 2)) {
      server_flights_seen.fetch_add(1);
      if (!server_flight_dropped.load()) dropping_server_flight = true;
    }
    if (!dropping_server_flight.load()) return false;
    if (Contains(types, 14)) {  // ServerHelloDone ends the flight
      dropping_server_flight = false;
      server_flight_dropped = true;
    }
    return true;
  });
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(pair.WaitConnected());
  EXPECT_GE(hellos_seen.load(), 2);
  EXPECT_GE(server_flights_seen.load(), 2);
  EXPECT_TRUE(server_flight_dropped.load());
  // A resent hello is the same message: the hook saw it once.
  EXPECT_EQ(pair.client_rec.Hellos().size(), 1u);
  ASSERT_TRUE(pair.client->Send(Bytes("after loss")));
  ASSERT_TRUE(pair.server_rec.WaitData(1));
}

TEST(DtlsRetransmitTest, FirstRetransmissionFollowsThePathsRoundTrip) {
  // The server's endpoint "is not there yet" for the first ClientHello, as
  // with a peer that makes it tens of milliseconds after ICE succeeds. With
  // a measured sub-millisecond round trip the hello goes again after the
  // 50 ms floor, not the standard second; a round trip that becomes known
  // only after the flight left counts too. Real clock: OpenSSL keeps its
  // own deadlines in real time.
  using SteadyClock = std::chrono::steady_clock;
  const struct {
    const char* name;
    std::chrono::milliseconds known_after;  // when the round trip is first known
  } kCases[] = {{"known before the first flight", 0ms}, {"known 20 ms after it", 20ms}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<SteadyClock::time_point> hellos;
    const auto start = SteadyClock::now();
    TransportPair pair(RealClock(), [&](TransportConfig& cfg) {
      cfg.path_round_trip =
          [start, known_after = c.known_after]() -> std::optional<std::chrono::microseconds> {
        if (SteadyClock::now() - start < known_after) return std::nullopt;
        return 300us;
      };
    });
    pair.client_end->SetDropFilter([&](std::span<const uint8_t> d) {
      if (!Contains(HandshakeTypes(d), 1)) return false;
      std::lock_guard lock(mu);
      hellos.push_back(SteadyClock::now());
      return hellos.size() == 1;  // the first ClientHello only
    });
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    std::lock_guard lock(mu);
    ASSERT_GE(hellos.size(), 2u);
    const auto gap = hellos[1] - hellos[0];
    RecordProperty(
        c.known_after.count() == 0 ? "gap_known_ms" : "gap_later_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    // The floor, not twice 300 us. The first hello is stamped when it
    // reaches the filter, after its timer started; on a loaded machine that
    // came 10 ms late, so the bound leaves room below the 50 ms floor.
    EXPECT_GE(gap, 20ms);
    EXPECT_LT(gap, 500ms);  // far from the standard second
  }
}

TEST(DtlsTimeoutTest, AnUnansweredHandshakeFailsAfterItsTimeout) {
  FakeClock clock;
  TransportPair pair(clock, [](TransportConfig& cfg) { cfg.handshake_timeout = 30s; });
  pair.client_end->SetDropFilter([](std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(pair.StartBoth());
  ASSERT_TRUE(clock.AwaitPendingTimers(2));  // retransmission and give-up
  clock.Advance(29s);
  EXPECT_EQ(pair.client->GetState(), State::kConnecting);
  clock.Advance(1s);
  ASSERT_EQ(pair.client->GetState(), State::kFailed);
  ASSERT_TRUE(pair.client->Failure().has_value());
  EXPECT_TRUE(Is(*pair.client->Failure(), ErrHandshakeTimeout()));
  EXPECT_EQ(pair.client->Failure()->Text(), "dtls: handshake timed out after 30s");
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no retransmission after giving up
}

TEST(DtlsTimeoutTest, CloseStopsTheTimers) {
  FakeClock clock;
  TransportPair pair(clock);
  pair.client_end->SetDropFilter([](std::span<const uint8_t>) { return true; });
  ASSERT_TRUE(pair.client->Start().has_value());
  ASSERT_EQ(clock.PendingTimers(), 2u);
  pair.client->Close();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(pair.client_rec.States(), (std::vector<State>{State::kConnecting, State::kClosed}));
}

// A DTLS record: type, version FEFD, epoch, sequence, body.
std::vector<uint8_t> Record(uint8_t type, uint16_t epoch, uint64_t seq, std::vector<uint8_t> body,
                            int claimed_len = -1) {
  const size_t len = claimed_len >= 0 ? static_cast<size_t>(claimed_len) : body.size();
  std::vector<uint8_t> r = {type, 0xfe, 0xfd, static_cast<uint8_t>(epoch >> 8),
                            static_cast<uint8_t>(epoch)};
  for (int i = 5; i >= 0; --i) r.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  r.push_back(static_cast<uint8_t>(len >> 8));
  r.push_back(static_cast<uint8_t>(len));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<std::vector<uint8_t>> GarbageDatagrams() {
  std::vector<std::vector<uint8_t>> out = {
      {},
      {22},
      {0, 1, 2, 3},                                      // not ours by RFC 7983: SRTP/STUN land
      {128, 1, 2, 3, 4, 5},                              // RTP
      std::vector<uint8_t>(12, 22),                      // shorter than a header
      Record(22, 0, 100, {1, 0, 0}, 100),                // truncated: claims 100 bytes
      Record(23, 1, 5, std::vector<uint8_t>(40, 0xab)),  // undecryptable epoch 1
      Record(22, 9, 8, std::vector<uint8_t>(30, 0)),     // far future epoch
  };
  auto wrong_version = Record(22, 0, 9, std::vector<uint8_t>(20, 1));
  wrong_version[1] = 0x03;
  wrong_version[2] = 0x03;
  out.push_back(wrong_version);
  std::vector<uint8_t> noise(1500);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 131 + 17);
  noise[0] = 20;
  out.push_back(noise);
  out.push_back(std::vector<uint8_t>(70000, 23));  // larger than any datagram
  return out;
}

TEST(DtlsHostileInputTest, GarbageNeitherStopsTheHandshakeNorTheAssociation) {
  FakeClock clock;
  TransportPair pair(clock);
  ASSERT_TRUE(pair.server->Start().has_value());
  const auto garbage = GarbageDatagrams();
  for (size_t i = 0; i < garbage.size(); ++i) {
    pair.server->HandlePacket(garbage[i]);
    ASSERT_EQ(pair.server->GetState(), State::kConnecting) << "datagram " << i;
  }
  ASSERT_TRUE(pair.client->Start().has_value());
  ASSERT_TRUE(pair.WaitConnected());
  auto after = GarbageDatagrams();
  // Unprotected alerts and data are no longer read once keys are in use.
  after.push_back(Record(21, 0, 50, {2, 40}));
  after.push_back(Record(23, 0, 51, {1, 2, 3}));
  for (const auto& g : after) {
    pair.client->HandlePacket(g);
    pair.server->HandlePacket(g);
  }
  EXPECT_EQ(pair.client->GetState(), State::kConnected);
  EXPECT_EQ(pair.server->GetState(), State::kConnected);
  ASSERT_TRUE(pair.client->Send(Bytes("still here")));
  ASSERT_TRUE(pair.server_rec.WaitData(1));
  EXPECT_EQ(pair.server_rec.Data()[0], Bytes("still here"));
}

TEST(DtlsHostileInputTest, AFatalAlertOrABrokenHelloFailsTheHandshake) {
  std::vector<uint8_t> broken_hello = {1, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 10};  // header
  broken_hello.resize(22, 0xee);  // a body that is no ClientHello
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    std::string want_text;  // contained in the failure text
  } kCases[] = {
      {"fatal alert", Record(21, 0, 0, {2, 40}),
       "dtls: handshake failed: peer sent fatal alert \"handshake failure\""},
      {"undecodable hello", Record(22, 0, 0, broken_hello), "sent fatal alert"},
      // Unprotected application data before any key exists breaks the
      // protocol as surely as a forged alert does.
      {"unknown content type", Record(63, 0, 0, {1, 2, 3}),
       "sent fatal alert \"unexpected_message\""},
      {"plaintext application data", Record(23, 0, 0, {1, 2, 3}),
       "sent fatal alert \"unexpected_message\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TransportPair pair(clock);
    ASSERT_TRUE(pair.server->Start().has_value());
    pair.server->HandlePacket(c.datagram);
    ASSERT_EQ(pair.server->GetState(), State::kFailed);
    ASSERT_TRUE(pair.server->Failure().has_value());
    const std::string text = pair.server->Failure()->Text();
    EXPECT_TRUE(text.starts_with("dtls: handshake failed: ")) << text;
    EXPECT_NE(text.find(c.want_text), std::string::npos) << text;
    EXPECT_EQ(pair.server_rec.States().back(), State::kFailed);
  }
}

TEST(DtlsCloseTest, CloseNotifyEndsBothSides) {
  const struct {
    const char* name;
    bool client_closes;
  } kCases[] = {{"client closes", true}, {"server closes", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TransportPair pair(clock);
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    Transport* closer = c.client_closes ? pair.client.get() : pair.server.get();
    Transport* other = c.client_closes ? pair.server.get() : pair.client.get();
    Recorder& closer_rec = c.client_closes ? pair.client_rec : pair.server_rec;
    Recorder& other_rec = c.client_closes ? pair.server_rec : pair.client_rec;
    closer->Close();
    // Close reports its own end before it returns.
    EXPECT_EQ(closer_rec.States().back(), State::kClosed);
    ASSERT_TRUE(other_rec.WaitState(State::kClosed));
    EXPECT_FALSE(other->Failure().has_value());
    closer->Close();
    other->Close();
    for (Recorder* rec : {&closer_rec, &other_rec}) {
      const auto states = rec->States();
      EXPECT_EQ(states,
                (std::vector<State>{State::kConnecting, State::kConnected, State::kClosed}));
    }
    EXPECT_FALSE(closer->Send(Bytes("late")));
    EXPECT_FALSE(other->Send(Bytes("late")));
    EXPECT_FALSE(closer->Start().has_value());
  }
}

TEST(DtlsConfigTest, RefusesUnusableSettings) {
  const struct {
    const char* name;
    std::function<void(TransportConfig&)> tweak;
    std::string want;
  } kCases[] = {
      {"no certificate", [](TransportConfig& c) { c.certificate.reset(); },
       "dtls: no local certificate"},
      {"sha-1", [](TransportConfig& c) { c.remote_fingerprint.algorithm = "sha-1"; },
       "dtls: unsupported fingerprint algorithm \"sha-1\""},
      {"short fingerprint", [](TransportConfig& c) { c.remote_fingerprint.value = "AB:CD"; },
       "dtls: sha-256 fingerprint must be 32 hex bytes joined by ':'"},
      {"tiny MTU", [](TransportConfig& c) { c.mtu = 100; }, "dtls: MTU 100 out of range"},
      {"nowhere to send", [](TransportConfig& c) { c.lower = nullptr; },
       "dtls: no way to send datagrams"},
      {"unknown group",
       [](TransportConfig& c) {
         c.groups = {"X25519", "P-999"};
       },
       "dtls: key-exchange groups \"X25519:P-999\" refused"},
      {"zero timeout", [](TransportConfig& c) { c.handshake_timeout = 0s; },
       "dtls: timeouts must be positive"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TransportPair pair(clock, c.tweak);
    EXPECT_EQ(pair.client, nullptr);
    ASSERT_TRUE(pair.create_error.has_value());
    EXPECT_EQ(pair.create_error->Text(), c.want);
  }
  FakeClock clock;
  TransportPair pair(clock, [](TransportConfig& c) {
    c.remote_fingerprint.algorithm = "SHA-256";
    c.remote_fingerprint.value = Lower(c.remote_fingerprint.value);
  });
  ASSERT_NE(pair.client, nullptr) << "the algorithm and hex digits are read in any case";
  ASSERT_TRUE(pair.StartBoth());
  EXPECT_TRUE(pair.WaitConnected());
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(DtlsResourceTest, ALifecycleLeavesNoThreadOrDescriptorBehind) {
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int round = 0; round < 3; ++round) {
    FakeClock clock;
    TransportPair pair(clock);
    ASSERT_TRUE(pair.StartBoth());
    ASSERT_TRUE(pair.WaitConnected());
    ASSERT_TRUE(pair.client->Send(Bytes("x")));
    ASSERT_TRUE(pair.server_rec.WaitData(1));
    pair.client->Close();
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}
}  // namespace
}  // namespace qv::rtc::dtls
