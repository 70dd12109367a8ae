// libFuzzer entry point: arbitrary datagrams reach a server transport in the
// middle of a handshake (a genuine ClientHello already answered), the point
// where a peer-driven parser does the most work on unauthenticated bytes.
//
// Input format: a sequence of datagrams, each a 2-byte big-endian length and
// that many bytes (a short last one takes what is left).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/fake_clock.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/transport.h"

namespace qv::rtc::dtls::fuzz {
namespace {

struct Fixture {
  std::shared_ptr<Certificate> server_cert;
  std::shared_ptr<Certificate> client_cert;
  std::vector<std::vector<uint8_t>> client_hello;  // the datagrams of one first flight
};

std::shared_ptr<Certificate> MustGenerate() {
  auto cert = Certificate::Generate();
  if (!cert) std::abort();
  return *cert;
}

// Certificates and a real ClientHello, made once: key generation would
// otherwise dominate every run.
const Fixture& GetFixture() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture{MustGenerate(), MustGenerate(), {}};
    FakeClock clock;
    TransportConfig config;
    config.certificate = f->client_cert;
    config.role = Role::kClient;
    config.remote_fingerprint.value = f->server_cert->Fingerprint();
    config.send = [f](std::span<const uint8_t> d) {
      f->client_hello.emplace_back(d.begin(), d.end());
      return true;
    };
    auto client = Transport::Create(std::move(config), clock);
    if (!client || !(*client)->Start()) std::abort();
    (*client)->Close();
    return f;
  }();
  return *fixture;
}

}  // namespace

// Runs one input and returns the server's state before it is closed.
State FeedServerMidHandshake(std::span<const uint8_t> input) {
  const Fixture& f = GetFixture();
  FakeClock clock;
  TransportConfig config;
  config.certificate = f.server_cert;
  config.role = Role::kServer;
  config.remote_fingerprint.value = f.client_cert->Fingerprint();
  config.send = [](std::span<const uint8_t>) { return true; };
  auto server = Transport::Create(std::move(config), clock);
  if (!server || !(*server)->Start()) std::abort();
  for (const auto& datagram : f.client_hello) (*server)->HandlePacket(datagram);

  size_t at = 0;
  while (at < input.size()) {
    size_t len = 0;
    if (at + 2 <= input.size()) len = static_cast<size_t>(input[at]) << 8 | input[at + 1];
    at = std::min(at + 2, input.size());
    len = std::min(len, input.size() - at);
    (*server)->HandlePacket(input.subspan(at, len));
    at += len;
  }
  clock.Advance(std::chrono::seconds(2));  // retransmission timers run too
  const State state = (*server)->GetState();
  (*server)->Close();
  return state;
}

}  // namespace qv::rtc::dtls::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::rtc::dtls::fuzz::FeedServerMidHandshake(std::span<const uint8_t>(data, size));
  return 0;
}
