// The monitor streams of one peer: each stream (MonitorStream) has one
// capture source, one encoder and one track in a send-only transceiver, and
// a succession of producer runs (MonitorRun), at most one of them current,
// handed over by the stream's run owner (MonitorRunOwner). MonitorSet holds
// the streams by monitor id and the reservations of enables in progress.
//
// Lock order: a stream's reconfigure lock, then the service's lock, then the
// set's lock and a stream's lock, then its owner's lock. Nobody waits for a
// run's done with any of them held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/done_signal.h"
#include "rtc/peer/sample_track.h"
#include "rtc/peer/transceiver.h"
#include "video/contracts/capture.h"
#include "video/contracts/encoder.h"
#include "webrtc/codec/answer.h"
#include "webrtc/stream/write_admission.h"

namespace qv::webrtc {

class MonitorRunOwner;
struct MonitorStream;

// One producer run. Everything but the stop and done signals and the lease
// count (guarded by the owner's lock) is fixed when the run is built.
struct MonitorRun {
  std::uint64_t run_id = 0;
  int monitor_id = 0;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;
  std::uint64_t track_id = 0;
  std::shared_ptr<video::CaptureSource> source;
  std::shared_ptr<video::Encoder> encoder;
  std::uint64_t encoder_id = 0;
  std::shared_ptr<DoneSignal> stop = std::make_shared<DoneSignal>();
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  std::uint64_t producer_id = 0;
  std::uint64_t registry_id = 0;  // in the process media registry; 0: not listed
  std::shared_ptr<ProducerObservation> observation;
  StreamQuality quality;
  int native_width = 0;
  int native_height = 0;
  std::int64_t leases = 0;  // guarded by the owner's lock
  bool disposed = false;    // guarded by the owner's lock
  // Captures not encoded because no sender had the track.
  std::atomic<std::int64_t> unbound_encode_skips{0};

  // Has a non-zero id and both signals.
  bool Valid() const { return run_id != 0 && stop && done; }
};

class MonitorRunOwner {
 public:
  // Releases one admitted write when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(MonitorRunOwner* owner, std::shared_ptr<MonitorRun> run)
        : owner_(owner), run_(std::move(run)) {}
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), run_(std::move(o.run_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    MonitorRunOwner* owner_ = nullptr;
    std::shared_ptr<MonitorRun> run_;
  };

  std::shared_ptr<MonitorRun> Snapshot() const;
  bool HasCurrent() const;
  // Refuses an invalid run, a sealed owner and one with a current run.
  bool Launch(const std::shared_ptr<MonitorRun>& run);
  // `old` must be the current run (null: there must be none); it is told to
  // stop and drains.
  bool Replace(const std::shared_ptr<MonitorRun>& old, const std::shared_ptr<MonitorRun>& next);
  // A write of the current run on its own track while the peer is open, the
  // run not told to stop and the peer's H.264 session policy active.
  Lease Admit(const std::shared_ptr<MonitorRun>& run, const rtc::peer::StaticSampleTrack* track,
              bool peer_closed, bool policy_active);
  bool Idle(const std::shared_ptr<MonitorRun>& run) const;
  // The current run leaves the slot, told to stop; null when `run` is not
  // the current one.
  std::shared_ptr<MonitorRun> Quiesce(const std::shared_ptr<MonitorRun>& run);
  struct Sealed {
    std::shared_ptr<MonitorRun> former;
    std::vector<std::shared_ptr<MonitorRun>> draining;  // includes `former`
  };
  // No run is accepted after this.
  Sealed Seal();
  // Drops an ended, unleased, non-current run from the draining list.
  void Dispose(const std::shared_ptr<MonitorRun>& run);
  std::size_t DrainingCount() const;
  bool sealed() const;

 private:
  void ReleaseLease(MonitorRun& run);
  // Closes the run's stop and moves it to draining; mu_ held.
  void ToDrainingLocked(const std::shared_ptr<MonitorRun>& run);

  mutable std::mutex mu_;
  std::shared_ptr<MonitorRun> current_;                // guarded by mu_
  std::vector<std::shared_ptr<MonitorRun>> draining_;  // guarded by mu_
  bool sealed_ = false;                                // guarded by mu_
};

struct MonitorStream {
  explicit MonitorStream(int id) : monitor_id(id) {}
  const int monitor_id;
  // Held for the whole of a quality change or geometry rebuild.
  std::mutex reconfigure_mu;

  std::mutex mu;
  std::shared_ptr<rtc::peer::StaticSampleTrack> track;  // guarded by mu
  std::shared_ptr<rtc::peer::Transceiver> transceiver;  // guarded by mu
  std::shared_ptr<video::CaptureSource> source;         // guarded by mu
  std::shared_ptr<video::Encoder> encoder;              // guarded by mu
  StreamQuality quality;                                // guarded by mu
  int native_width = 0;                                 // guarded by mu
  int native_height = 0;                                // guarded by mu
  bool active = false;                                  // guarded by mu
  std::int64_t path_requested_bps = 0;                  // guarded by mu
  std::uint64_t track_id = 0;                           // guarded by mu
  std::uint64_t encoder_id = 0;                         // guarded by mu

  MonitorRunOwner owner;
};

class MonitorSet {
 public:
  std::shared_ptr<MonitorStream> Get(int id) const;
  std::size_t Len() const;
  std::map<int, std::shared_ptr<MonitorStream>> Snapshot() const;
  // False (nothing stored) once closed.
  bool Add(int id, std::shared_ptr<MonitorStream> stream);
  enum class Detach { kDetached, kNotActive, kClosed };
  // Removes the stream when it exists and is active.
  std::pair<Detach, std::shared_ptr<MonitorStream>> DetachActive(int id);
  // Marks the set closed and gives all its streams (nothing the second time).
  std::vector<std::shared_ptr<MonitorStream>> Close();
  bool IsClosed() const;
  // Token 0 when refused (closed, or the id already reserved).
  std::uint64_t Reserve(int id);
  // Drops the reservation when it still holds `token`; always ends one
  // reservation's count.
  void Release(int id, std::uint64_t token);
  // Waits until every reservation was released.
  void WaitPrepared();
  bool Reserved(int id) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                                    // guarded by mu_
  std::map<int, std::shared_ptr<MonitorStream>> streams_;  // guarded by mu_
  std::map<int, std::uint64_t> preparing_;                 // guarded by mu_
  std::int64_t prep_count_ = 0;                            // guarded by mu_
};

}  // namespace qv::webrtc
