#include "rtc/srtp/library.h"

#include <srtp2/srtp.h>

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

}  // namespace

Result<LibraryRef> LibraryRef::Acquire() {
  std::lock_guard lock(Mu());
  if (g_refs == 0) {
    const srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      return Fail(Errorf("srtp: library initialisation failed (status %d)", int(status)));
    }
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
  if (--g_refs == 0) srtp_shutdown();
}

bool LibraryInitialized() {
  std::lock_guard lock(Mu());
  return g_refs > 0;
}

}  // namespace qv::rtc::srtp
