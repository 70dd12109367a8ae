// The host's answer to a diagnostics request: a gzip snapshot of the
// diagnostic log, PUT to the service's web origin.
//
// The host controller makes one Uploader per connection attempt (New) and
// gives it to the signaling client, which calls HandleRequest for each
// "diag_upload_request". Each request is validated, rate limited and either
// started, queued behind the running upload (manual requests; one waits at
// most, the newest wins) or dropped. Nothing goes back over signaling: every
// outcome is a log line, and the service sees the upload itself.
//
// Threads: HandleRequest may be called from any thread; admission state is
// guarded by one mutex, under which the admission log lines are written. One
// upload task at a time runs on the uploader's own executor, and takes the
// mutex only to pick up the queued request; the snapshot and the HTTP
// exchange run outside it. Destroying the uploader cancels a running upload
// (its HTTP exchange and its retry wait) and waits for the task to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/format.h"
#include "core/serial_executor.h"
#include "foundation/diagupload/request.h"
#include "foundation/diagupload/upload_client.h"

namespace qv::diagupload {

// The snapshot source: the log lines from `since` on, within `budget`
// uncompressed bytes, gzip-compressed (diaglog::SnapshotGzip).
using SnapshotFunc = std::function<Result<std::string>(WallTime since, std::int64_t budget)>;

// Everything here has the production value by default; tests shorten it.
struct Options {
  Clock* clock = nullptr;  // RealClock() when null
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  std::chrono::nanoseconds retry_delay{std::chrono::seconds(5)};
  std::chrono::nanoseconds request_gap{std::chrono::seconds(60)};  // between automatic uploads
  std::chrono::nanoseconds manual_gap{std::chrono::seconds(10)};   // between manual requests
  // Receives each finished log message; qv::log::Print when empty.
  std::function<void(std::string_view message)> log;
  // Runs the upload task somewhere; the uploader's own executor when empty.
  // A replacement must run each task before the uploader is destroyed.
  std::function<void(std::function<void()> task)> start;
  // A PEM file of trust anchors added to the system's; empty: none.
  std::string extra_trust_anchors;
};

class Uploader {
 public:
  // From the signaling URL ("wss://host/ws") and the snapshot source. Fails
  // with "diagupload: snapshot function is required", with the error of
  // buildinfo::OriginFromWebSocket as it is, or with "diagupload: invalid API
  // origin" when the derived origin is not a bare http(s) origin.
  static Result<std::unique_ptr<Uploader>> New(std::string_view signaling_url,
                                               SnapshotFunc snapshot, Options options = {});

  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The diagnostics-upload handler of the signaling client. Never blocks on
  // an upload.
  void HandleRequest(const Request& request);

  // The service's HTTP origin the uploads go to ("https://host:port").
  const std::string& api_base() const { return api_base_; }

 private:
  Uploader(std::string api_base, std::string origin_scheme, std::string origin_host,
           SnapshotFunc snapshot, Options options);

  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    log_(Sprintf(format, args...));
  }

  // Admission: true when the request should be uploaded now.
  bool Accept(const Request& request);
  void Launch(const Request& request);
  // The upload task: this request, then whatever is queued behind it.
  void Run(Request request);
  // The next valid queued request, or nullopt after going idle.
  std::optional<Request> Finish();
  void Upload(const Request& request);

  const std::string api_base_;
  const UploadClient client_;
  const SnapshotFunc snapshot_;
  Clock& clock_;
  const std::chrono::nanoseconds retry_delay_;
  const std::chrono::nanoseconds request_gap_;
  const std::chrono::nanoseconds manual_gap_;
  const std::function<void(std::string_view)> log_;
  const std::function<void(std::function<void()>)> start_;

  std::mutex mu_;
  bool in_flight_ = false;                      // guarded by mu_
  std::optional<Clock::MonoTime> last_auto_;    // guarded by mu_
  std::optional<Clock::MonoTime> last_manual_;  // guarded by mu_
  std::optional<Request> queued_;               // guarded by mu_

  std::stop_source stop_;
  // Last, so that it is closed (and its task finished) before the rest goes.
  SerialExecutor executor_{"qv-diagupload"};
};

}  // namespace qv::diagupload
