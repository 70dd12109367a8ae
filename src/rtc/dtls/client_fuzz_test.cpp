// The client-role fuzz entry point under the normal build: a real server's
// flights answer its fixed ClientHello, then a table of nasty inputs.
#define QV_FUZZ_NO_ENTRY_POINT
#include "rtc/dtls/client_fuzz.cc"

#include <gtest/gtest.h>

#include <utility>

namespace qv::rtc::dtls::client_fuzz {
namespace {

using Datagrams = std::vector<std::vector<uint8_t>>;

// Frames datagrams the way the fuzz input does.
std::vector<uint8_t> Frame(const Datagrams& datagrams) {
  std::vector<uint8_t> out;
  for (const auto& d : datagrams) {
    out.push_back(static_cast<uint8_t>(d.size() >> 8));
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

Datagrams Join(const Datagrams& a, const Datagrams& b) {
  Datagrams out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// What a real server sent the fuzzed client: its first flight (ServerHello to
// ServerHelloDone), its last (ChangeCipherSpec, Finished) and one record of
// application data.
struct ServerFlights {
  Datagrams hello, finished, data;
};

// Runs the harness's client against a server with the given certificate,
// each drawing from its own stream so that the client's draws are those of a
// fuzz run.
ServerFlights Handshake(const std::shared_ptr<Certificate>& server_cert) {
  RandomStream client_stream{kClientStreamSeed};
  RandomStream server_stream{7};
  FakeClock clock;
  Datagrams from_client, from_server;
  std::unique_ptr<Transport> client;
  {
    FixedRandom fixed(client_stream);
    client = MakeClient(clock, &from_client);
  }
  std::unique_ptr<Transport> server;
  {
    FixedRandom fixed(server_stream);
    TransportConfig config;
    config.certificate = server_cert;
    config.role = Role::kServer;
    config.remote_fingerprint.value = GetFixture().client_cert->Fingerprint();
    config.send = [&from_server](std::span<const uint8_t> d) {
      from_server.emplace_back(d.begin(), d.end());
      return true;
    };
    auto made = Transport::Create(std::move(config), clock);
    EXPECT_TRUE(made.has_value());
    if (!made) return {};
    server = std::move(*made);
    EXPECT_TRUE(server->Start().has_value());
  }
  // Hands one side what the other sent since the last turn.
  auto turn = [](Transport& to, RandomStream& stream, Datagrams& pending) {
    FixedRandom fixed(stream);
    Datagrams batch = std::exchange(pending, {});
    for (const auto& d : batch) to.HandlePacket(d);
    return batch;
  };
  ServerFlights flights;
  turn(*server, server_stream, from_client);                  // ClientHello
  flights.hello = turn(*client, client_stream, from_server);  // the server's first flight
  turn(*server, server_stream, from_client);                  // the client's second
  flights.finished = turn(*client, client_stream, from_server);
  if (server->GetState() == State::kConnected) {
    FixedRandom fixed(server_stream);
    EXPECT_TRUE(server->Send(std::vector<uint8_t>{'h', 'i'}));
    flights.data = std::exchange(from_server, {});
  }
  client->Close();
  server->Close();
  return flights;
}

TEST(ClientFuzzTest, ARecordedServerFlightCompletesEveryRun) {
  const ServerFlights flights = Handshake(GetFixture().server_cert);
  ASSERT_FALSE(flights.hello.empty());
  ASSERT_FALSE(flights.finished.empty());
  ASSERT_FALSE(flights.data.empty());
  const auto all = Frame(Join(Join(flights.hello, flights.finished), flights.data));
  // Twice: a run must not leave anything behind that changes the next one.
  EXPECT_EQ(FeedClientAfterHello(all), State::kConnected);
  EXPECT_EQ(FeedClientAfterHello(all), State::kConnected);
  EXPECT_EQ(FeedClientAfterHello(Frame(flights.hello)), State::kConnecting);
}

TEST(ClientFuzzTest, NastyServerFlights) {
  const ServerFlights good = Handshake(GetFixture().server_cert);
  ASSERT_FALSE(good.finished.empty());
  const ServerFlights stranger = Handshake(MustLoad(kClientCertPem, kClientKeyPem));
  ASSERT_FALSE(stranger.hello.empty());

  // The Finished record with one byte of its ciphertext flipped.
  Datagrams bad_finished = good.finished;
  bad_finished.back().back() ^= 1;
  // The first flight cut before ServerHelloDone, and each datagram cut short.
  Datagrams short_hello = good.hello;
  for (auto& d : short_hello) d.resize(d.size() / 2);
  // A ServerHello fragment claiming 16 MiB.
  std::vector<uint8_t> huge = {22,   0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 16, 2, 0xff,
                               0xff, 0xff, 0,    0, 0, 0, 0, 0, 0, 4, 1, 2, 3,  4};
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    State want;
  } kCases[] = {
      {"nothing", {}, State::kConnecting},
      {"one odd byte", {7}, State::kConnecting},
      {"length beyond the input", {0xff, 0xff, 22, 0xfe}, State::kConnecting},
      {"empty datagrams", Frame({{}, {}, {}}), State::kConnecting},
      {"first flight cut short", Frame(short_hello), State::kConnecting},
      {"Finished before the first flight", Frame(Join(good.finished, good.hello)),
       State::kConnecting},
      {"tampered Finished", Frame(Join(good.hello, bad_finished)), State::kConnecting},
      {"the first flight twice", Frame(Join(good.hello, good.hello)), State::kConnecting},
      {"a server with another certificate", Frame(stranger.hello), State::kFailed},
      {"forged fatal alert", Frame({{21, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 2, 40}}),
       State::kFailed},
      {"giant ServerHello fragment", Frame({huge}), State::kFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedClientAfterHello(c.input), c.want);
  }
}

}  // namespace
}  // namespace qv::rtc::dtls::client_fuzz
