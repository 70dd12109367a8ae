// The contracts every capture source fulfils, and the optional ones a source
// may add.
//
// Optional contracts are small separate interfaces. A source inherits the
// ones it offers beside its main contract, and a caller asks for one with a
// type test and carries on without it when the answer is null:
//
//   if (auto* versioned = dynamic_cast<VersionedBGRACaptureSource*>(&source)) {
//     ... skip repeated frames by revision ...
//   }
//
// A wrapper therefore offers exactly the contracts its own class declares,
// never those of what it wraps. The contracts that are "all of X plus"
// derive from X virtually, so one class may implement several of them
// (VersionedBGRACaptureSource and ReconcileableCaptureSource, say) and still
// be one CaptureSource.
//
// A source has one owner, which serialises its capture calls; whether Start
// and Stop may come from other tasks is each source's to say.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "video/contracts/cursor.h"
#include "video/contracts/frame.h"

namespace qv::video {

// Push-mode delivery of a frame's bytes. The sources of this build pull
// only and never call it.
using FrameCallback = std::function<void(std::span<const std::uint8_t> frame)>;

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // A fresh RGBA frame, or an empty image when there is no frame yet.
  virtual Result<RGBAImage> Capture() = 0;
  // Releases the source. For the sources of this build the same as Stop.
  virtual void Close() = 0;
  virtual FrameSize GetResolution() const = 0;
  virtual void Start(FrameCallback callback) = 0;
  virtual void Stop() = 0;
};

class BGRACaptureSource : public virtual CaptureSource {
 public:
  // A BGRA frame, or an empty frame when there is none yet. A repeated
  // frame comes back with the same content.
  virtual Result<BGRAFrame> CaptureBGRA() = 0;
};

class VersionedBGRACaptureSource : public virtual BGRACaptureSource {
 public:
  // As CaptureBGRA, with the content's revision.
  virtual Result<VersionedBGRAFrame> CaptureBGRARevision() = 0;
};

// A source that tells when a new frame is stored, so its reader can wait
// for a change instead of polling for one. The listener runs on the
// source's own thread, must be quick and must not call the source; it may
// run once more after it was replaced. Empty: no listener.
class FrameNotifyingCaptureSource : public virtual CaptureSource {
 public:
  virtual void SetFrameListener(std::function<void()> listener) = 0;
};

// ---- Records of the optional capture contracts ----------------------------

using CaptureWallTime = std::chrono::system_clock::time_point;

struct CaptureReconcileRequest {
  std::uint64_t revision = 0;
  int monitor_id = 0;
  CaptureWallTime deadline{};
};

struct CaptureReconcileResult {
  bool attempted = false;
  bool reconciled = false;
  bool usable = false;
  std::uint64_t incarnation = 0;
  std::uint64_t revision = 0;
  std::string reason;

  friend bool operator==(const CaptureReconcileResult&, const CaptureReconcileResult&) = default;
};

struct CaptureLifecycleState {
  bool usable = false;
  std::uint64_t incarnation = 0;
  std::string reason;
  std::int64_t unavailable_since_ms = 0;  // Unix milliseconds

  friend bool operator==(const CaptureLifecycleState&, const CaptureLifecycleState&) = default;
};

struct CaptureRecoveryResult {
  bool attempted = false;
  bool recovered = false;
  std::string reason;
  std::uint64_t incarnation = 0;
  std::int64_t unavailable_since_ms = 0;

  friend bool operator==(const CaptureRecoveryResult&, const CaptureRecoveryResult&) = default;
};

// ---- Optional capture contracts ---------------------------------------------
// No source of this build implements these; the stream producers ask for
// them and do without.

class ReconcileableCaptureSource : public virtual CaptureSource {
 public:
  virtual CaptureReconcileResult ConsumeReconcile() = 0;
  virtual CaptureLifecycleState Lifecycle() = 0;
  // Whether the request was taken.
  virtual bool RequestReconcile(const CaptureReconcileRequest& request) = 0;
};

class CaptureRecoveryConsumer {
 public:
  virtual ~CaptureRecoveryConsumer() = default;
  virtual CaptureRecoveryResult ConsumeCaptureRecovery() = 0;
};

class CaptureUnavailableSignaler {
 public:
  virtual ~CaptureUnavailableSignaler() = default;
  virtual std::string CaptureUnavailableSignal() = 0;
};

class CursorEmbeddingProvider {
 public:
  virtual ~CursorEmbeddingProvider() = default;
  virtual CursorEmbeddingPolicy CursorEmbedding() = 0;
};

}  // namespace qv::video
