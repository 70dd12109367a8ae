#include "rtc/srtp/library.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <srtp2/srtp.h>

#include <array>
#include <mutex>

#include "core/format.h"

namespace qv::rtc::srtp {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Guarded by Mu().
size_t g_refs = 0;
// Guarded by Mu(): one context kept open while the library is initialised.
// Debian's libsrtp runs on NSS, which loads its soft token for the first open
// context and unloads it with the last: without this one, every Session would
// load and unload it twice over (about 5 ms per session, paid at DTLS connect
// on the ICE loop).
srtp_t g_primer = nullptr;

// A context under a random key that never protects anything.
srtp_t OpenPrimer() {
  std::array<uint8_t, SRTP_AES_ICM_128_KEY_LEN_WSALT> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return nullptr;
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key.data();
  policy.window_size = 128;
  srtp_t ctx = nullptr;
  if (srtp_create(&ctx, &policy) != srtp_err_status_ok) ctx = nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  return ctx;
}

}  // namespace

Result<LibraryRef> LibraryRef::Acquire() {
  std::lock_guard lock(Mu());
  if (g_refs == 0) {
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      return Fail(Errorf("srtp: library initialisation failed (status %d)", int(status)));
    }
    // Without it sessions still work, only slower to make.
    g_primer = OpenPrimer();
  }
  ++g_refs;
  LibraryRef ref;
  ref.held_ = true;
  return ref;
}

LibraryRef& LibraryRef::operator=(LibraryRef&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

LibraryRef::~LibraryRef() { Release(); }

void LibraryRef::Release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard lock(Mu());
  if (--g_refs == 0) {
    if (g_primer != nullptr) srtp_dealloc(g_primer);
    g_primer = nullptr;
    srtp_shutdown();
  }
}

bool LibraryInitialized() {
  std::lock_guard lock(Mu());
  return g_refs > 0;
}

}  // namespace qv::rtc::srtp
