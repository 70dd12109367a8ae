// The process-wide libsrtp2 library state.
//
// libsrtp keeps global state (its crypto kernel) that srtp_init builds and
// srtp_shutdown tears down, so a second session's shutdown must not pull the
// kernel from under the first. Every Session holds one LibraryRef: the first
// reference initialises the library, the last one released shuts it down.
#pragma once

#include "core/error.h"

namespace qv::rtc::srtp {

class LibraryRef {
 public:
  // Takes a reference, initialising libsrtp when it is the first.
  static Result<LibraryRef> Acquire();

  LibraryRef(LibraryRef&& other) noexcept : held_(other.held_) { other.held_ = false; }
  LibraryRef& operator=(LibraryRef&& other) noexcept;
  LibraryRef(const LibraryRef&) = delete;
  LibraryRef& operator=(const LibraryRef&) = delete;
  ~LibraryRef();

 private:
  LibraryRef() = default;
  void Release();

  bool held_ = false;
};

// True while at least one reference holds libsrtp initialised (for tests of
// the reference count).
bool LibraryInitialized();

}  // namespace qv::rtc::srtp
