// libFuzzer entry point: arbitrary datagrams from the "server" reach a client
// transport, the role a session takes (`a=setup:active`), once its
// ClientHello is out: the viewer's ServerHello, Certificate, key exchange and
// Finished are parsed here.
//
// Input format: a sequence of datagrams, each a 2-byte big-endian length and
// that many bytes (a short last one takes what is left).
//
// The client's randomness comes from a fixed stream and both certificates are
// fixed, so every run sends the same ClientHello and a server flight recorded
// once (the seeds) still verifies: the fuzzer starts past the signatures and
// reaches the Finished and the records after it.
#include <openssl/rand.h>

#include <algorithm>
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

namespace qv::rtc::dtls::client_fuzz {
namespace {

// Throwaway P-256 identities, self-signed for a century.
constexpr const char kServerCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASmgAwIBAgIUbHCpLRBaL6vOsmGUIV7H1DWzmvcwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLZnV6ei1zZXJ2ZXIwIBcNMjYxMjE4MDQzNTE4WhgPMjEyNjEx\n"
    "MjQwNDM1MThaMBYxFDASBgNVBAMMC2Z1enotc2VydmVyMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEp5dyzUDxe3A1eIp2LORz68c9dtywVTULy39OrPW92l0vw7mJ\n"
    "yNGGH4dAn6aX+TPneHf8npXyx7Cnxtw3WaSNg6NTMFEwHQYDVR0OBBYEFNHXy2eF\n"
    "XR4uHM/qdBQ2IJ4zi+PlMB8GA1UdIwQYMBaAFNHXy2eFXR4uHM/qdBQ2IJ4zi+Pl\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAMOK2s4GZNrib0H/\n"
    "Cj5z6ni21rwu1v0EKWnXzFSWUHRSAiEAjHzFPtKLlq0WxHba2W65kr0x330pkVqV\n"
    "ndO8jwAr9cw=\n"
    "-----END CERTIFICATE-----\n";
constexpr const char kServerKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPw6W6QrhWAaHv9pw\n"
    "D/VTsir2Xgg7fbPC32Ox0zv4Kv6hRANCAASnl3LNQPF7cDV4inYs5HPrxz123LBV\n"
    "NQvLf06s9b3aXS/DuYnI0YYfh0Cfppf5M+d4d/yelfLHsKfG3DdZpI2D\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char kClientCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgzCCASmgAwIBAgIUF+zuFdYlJ0n0u/umqB6TgCGI8cQwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLZnV6ei1jbGllbnQwIBcNMjYxMjE4MDQzNTE4WhgPMjEyNjEx\n"
    "MjQwNDM1MThaMBYxFDASBgNVBAMMC2Z1enotY2xpZW50MFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEuu9HMzcqJIAKYR5kfh7NzqG6T9PazbAIPUlXRA6VQpc0rTeT\n"
    "9cWZ+gKXxuwHPYBu2F82QRAchQm4MyKyZGrweaNTMFEwHQYDVR0OBBYEFBA5lpvG\n"
    "QYqcj7kQAkrzWrpa8WEnMB8GA1UdIwQYMBaAFBA5lpvGQYqcj7kQAkrzWrpa8WEn\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIge8sLcP6nJ6MyKsDf\n"
    "KUlWoSSrwmUtkNXE3Df4kNyM+QsCIQCNVpTmBOM7hNrwVxWkYZpnZGUAl9nivjbW\n"
    "eZAGTX/bVQ==\n"
    "-----END CERTIFICATE-----\n";
constexpr const char kClientKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgp8DcZhOZ4ghTd2x5\n"
    "b14Dkqq/5+StPNjlNF0V+09LJMmhRANCAAS670czNyokgAphHmR+Hs3OobpP09rN\n"
    "sAg9SVdEDpVClzStN5P1xZn6ApfG7Ac9gG7YXzZBEByFCbgzIrJkavB5\n"
    "-----END PRIVATE KEY-----\n";

// RAND_METHOD is deprecated but still the one way to put a fixed stream
// under the whole library, providers included.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A splitmix64 stream; OpenSSL draws from the one `active` names, or from its
// own generator while none is.
struct RandomStream {
  uint64_t state = 0;
  void Fill(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) state += 0x9e3779b97f4a7c15u;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      z ^= z >> 31;
      out[i] = static_cast<unsigned char>(z >> (8 * (i % 8)));
    }
  }
};
RandomStream* active = nullptr;

int StreamBytes(unsigned char* out, int n) {
  if (n < 0) return 0;
  if (active == nullptr) return RAND_OpenSSL()->bytes(out, n);
  active->Fill(out, static_cast<size_t>(n));
  return 1;
}
int StreamSeed(const void*, int) { return 1; }
int StreamAdd(const void*, int, double) { return 1; }
int StreamStatus() { return 1; }

const RAND_METHOD kStreamMethod = {StreamSeed, StreamBytes, nullptr,
                                   StreamAdd,  StreamBytes, StreamStatus};

// Puts the stream method in place for one run and the previous one back
// after, so that the table test leaves the rest of its binary untouched.
class FixedRandom {
 public:
  explicit FixedRandom(RandomStream& stream) : previous_(RAND_get_rand_method()) {
    active = &stream;
    RAND_set_rand_method(&kStreamMethod);
  }
  ~FixedRandom() {
    RAND_set_rand_method(previous_);
    active = nullptr;
  }
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

 private:
  const RAND_METHOD* previous_;
};

#pragma GCC diagnostic pop

constexpr uint64_t kClientStreamSeed = 0x636c69656e74;

struct Fixture {
  std::shared_ptr<Certificate> server_cert;
  std::shared_ptr<Certificate> client_cert;
};

std::shared_ptr<Certificate> MustLoad(const char* cert, const char* key) {
  auto loaded = Certificate::FromPem(cert, key);
  if (!loaded) std::abort();
  return *loaded;
}

const Fixture& GetFixture() {
  static const Fixture* fixture =
      new Fixture{MustLoad(kServerCertPem, kServerKeyPem), MustLoad(kClientCertPem, kClientKeyPem)};
  return *fixture;
}

std::unique_ptr<Transport> MakeClient(Clock& clock,
                                      std::vector<std::vector<uint8_t>>* sent = nullptr) {
  const Fixture& f = GetFixture();
  TransportConfig config;
  config.certificate = f.client_cert;
  config.role = Role::kClient;
  config.remote_fingerprint.value = f.server_cert->Fingerprint();
  config.send = [sent](std::span<const uint8_t> d) {
    if (sent != nullptr) sent->emplace_back(d.begin(), d.end());
    return true;
  };
  auto client = Transport::Create(std::move(config), clock);
  if (!client || !(*client)->Start()) std::abort();
  return std::move(*client);
}

}  // namespace

// Runs one input into a fresh client whose ClientHello is out, and returns
// the client's state before it is closed.
State FeedClientAfterHello(std::span<const uint8_t> input) {
  RandomStream stream{kClientStreamSeed};
  FixedRandom fixed(stream);
  FakeClock clock;
  auto client = MakeClient(clock);

  size_t at = 0;
  while (at < input.size()) {
    size_t len = 0;
    if (at + 2 <= input.size()) len = static_cast<size_t>(input[at]) << 8 | input[at + 1];
    at = std::min(at + 2, input.size());
    len = std::min(len, input.size() - at);
    client->HandlePacket(input.subspan(at, len));
    at += len;
  }
  clock.Advance(std::chrono::seconds(2));  // retransmission timers run too
  const State state = client->GetState();
  client->Close();
  return state;
}

}  // namespace qv::rtc::dtls::client_fuzz

#ifndef QV_FUZZ_NO_ENTRY_POINT
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::rtc::dtls::client_fuzz::FeedClientAfterHello(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
