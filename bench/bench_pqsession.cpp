// The post-quantum handshake and the sealed record layer.
//
//   scripts/bench --benchmark_filter=Pq
//
// Rows:
//   Pq/Init                 one responder's Init: X-Wing encapsulation, the
//                           transcript, HKDF, the host confirmation code and
//                           an in-memory Ed25519 signature (goal: under 1 ms);
//   Pq/Seal/<n>             Sealer::SealTo of an n-byte payload;
//   Pq/SealOpen/<n>         SealTo then an ordered Opener::OpenTo;
//   Pq/RawGcm/<n>           AES-256-GCM of the same n + 1 bytes and the same
//                           associated data through EVP with the key loaded
//                           once: the floor for Seal;
//   Pq/RawGcmRoundTrip/<n>  the same encrypted then decrypted: the floor for
//                           SealOpen.
// Compare bytes_per_second of Seal with RawGcm and of SealOpen with
// RawGcmRoundTrip.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/context.h"
#include "core/json.h"
#include "identity/mlkem/xwing.h"
#include "identity/pqsession/handshake.h"
#include "identity/pqsession/record_testing.h"

namespace {

using namespace qv;
using namespace qv::pqsession;

std::shared_ptr<KeySource> Keys() {
  const std::array<std::uint8_t, 32> salt{3}, ikm{4};
  return KeySource::Extract(salt, ikm).value();
}

// An operator key is needed for Init; its SPKI only feeds the transcript, so
// a real P-256 key made once serves.
std::shared_ptr<const OperatorKey> BenchOperator() {
  static const std::shared_ptr<const OperatorKey> key = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(k, &der);
    auto op = P256OperatorKey::FromSPKI(std::string(reinterpret_cast<char*>(der), n)).value();
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return op;
  }();
  return key;
}

void Init(benchmark::State& state) {
  auto signer = NewEphemeralSigner().value();
  auto browser = mlkem::XWingKeyGen().value();
  json::Value init = json::Value::object();
  init["type"] = "pq_init";
  init["v"] = 1;
  init["suite"] = std::string(kSuite);
  init["nonce"] = Base64UrlEncode(std::string(32, 'n'));
  init["pk"] = Base64UrlEncode(browser.PublicKey());
  const std::string msg = json::Write(init);
  ResponderConfig cfg;
  cfg.mode = "webrtc";
  cfg.session_id = "bench";
  cfg.operator_key = BenchOperator();
  cfg.fp_browser = std::string(32, 'b');
  cfg.fp_host = std::string(32, 'h');
  cfg.channels = {"input", "control", "clipboard"};
  for (auto _ : state) {
    state.PauseTiming();
    auto r = NewHostResponder(Context::Background(), signer, cfg).value();
    state.ResumeTiming();
    auto resp = r->Init(msg);
    if (!resp) state.SkipWithError(resp.error().Text().c_str());
    benchmark::DoNotOptimize(resp);
  }
}
BENCHMARK(Init)->Name("Pq/Init")->Unit(benchmark::kMicrosecond);

void Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto sealer = RecordTestPeer::MakeSealer(Keys(), Direction::kHostToBrowser, "input").value();
  const std::string payload(n, 'x');
  std::string out;
  for (auto _ : state) {
    auto ok = sealer->SealTo(kRecordBinary, payload, {}, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(Seal)->Name("Pq/Seal")->Arg(64)->Arg(1024)->Arg(64 * 1024);

void SealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto keys = Keys();
  auto sealer = RecordTestPeer::MakeSealer(keys, Direction::kHostToBrowser, "input").value();
  auto opener =
      RecordTestPeer::MakeOpener(keys, Direction::kHostToBrowser, "input", true, RealClock())
          .value();
  const std::string payload(n, 'x');
  std::string rec, got;
  for (auto _ : state) {
    (void)sealer->SealTo(kRecordBinary, payload, {}, rec);
    auto type = opener->OpenTo(rec, {}, got);
    if (!type) state.SkipWithError(type.error().Text().c_str());
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(SealOpen)->Name("Pq/SealOpen")->Arg(64)->Arg(1024)->Arg(64 * 1024);

// AES-256-GCM as a caller of EVP would do it with no record layer around.
struct RawGcm {
  explicit RawGcm(std::size_t n) : in(n + 1, 'x'), out(n + 1 + 16), aad(38, 'a') {
    const unsigned char key[32] = {7};
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void Encrypt(std::uint64_t counter) {
    unsigned char iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(enc, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc, out.data() + in.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
  }
  bool Decrypt(std::uint64_t counter) {
    unsigned char iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    int len = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(dec, in.data(), &len, out.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, out.data() + in.size());
    return EVP_DecryptFinal_ex(dec, in.data() + in.size(), &len) == 1;
  }
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> in, out, aad;
};

void RawGcmEncrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  RawGcm gcm(n);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    gcm.Encrypt(counter++);
    benchmark::DoNotOptimize(gcm.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(RawGcmEncrypt)->Name("Pq/RawGcm")->Arg(64)->Arg(1024)->Arg(64 * 1024);

void RawGcmRoundTrip(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  RawGcm gcm(n);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    gcm.Encrypt(counter);
    if (!gcm.Decrypt(counter++)) state.SkipWithError("raw GCM did not authenticate");
    benchmark::DoNotOptimize(gcm.in.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(RawGcmRoundTrip)->Name("Pq/RawGcmRoundTrip")->Arg(64)->Arg(1024)->Arg(64 * 1024);

}  // namespace
