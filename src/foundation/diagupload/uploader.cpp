#include "foundation/diagupload/uploader.h"

#include <utility>

#include "core/log.h"
#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/url.h"

namespace qv::diagupload {

Result<std::unique_ptr<Uploader>> Uploader::New(std::string_view signaling_url,
                                                SnapshotFunc snapshot, Options options) {
  if (!snapshot) return Fail(Error::New("diagupload: snapshot function is required"));
  auto origin = buildinfo::OriginFromWebSocket(signaling_url);
  if (!origin) return Fail(origin.error());
  auto u = buildinfo::ParseURL(*origin);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || !u->path.empty() ||
      !u->opaque.empty() || u->HasQueryOrFragment() || u->has_user) {
    return Fail(Error::New("diagupload: invalid API origin"));
  }
  return std::unique_ptr<Uploader>(new Uploader(std::move(*origin), u->scheme, u->host,
                                                std::move(snapshot), std::move(options)));
}

Uploader::Uploader(std::string api_base, std::string origin_scheme, std::string origin_host,
                   SnapshotFunc snapshot, Options options)
    : api_base_(std::move(api_base)),
      client_(std::move(origin_scheme), std::move(origin_host), options.request_timeout,
              options.clock != nullptr ? *options.clock : RealClock(), options.extra_trust_anchors),
      snapshot_(std::move(snapshot)),
      clock_(options.clock != nullptr ? *options.clock : RealClock()),
      retry_delay_(options.retry_delay),
      request_gap_(options.request_gap),
      manual_gap_(options.manual_gap),
      log_(options.log ? std::move(options.log)
                       : [](std::string_view message) { log::Print(message); }),
      start_(std::move(options.start)) {}

Uploader::~Uploader() {
  stop_.request_stop();
  executor_.Close();
}

void Uploader::HandleRequest(const Request& request) {
  if (Accept(request)) Launch(request);
}

bool Uploader::Accept(const Request& request) {
  if (!Valid(request, clock_.Now())) {
    Logf("[DIAG] ignoring host report request: invalid request");
    return false;
  }
  // The gaps are measured on the monotonic clock, so a change of the system
  // time neither opens nor closes them.
  const Clock::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (request.trigger == "manual") {
    if (last_manual_ && now - *last_manual_ < manual_gap_) {
      Logf("[DIAG] ignoring host report request: manual rate limited report=%s", request.report_id);
      return false;
    }
    last_manual_ = now;
    if (!in_flight_) {
      in_flight_ = true;
      return true;
    }
    if (queued_) Logf("[DIAG] host report request superseded report=%s", queued_->report_id);
    queued_ = request;
    Logf("[DIAG] host report request queued behind upload in flight report=%s", request.report_id);
    return false;
  }
  // "auto"; Valid admits no other trigger.
  if (in_flight_) {
    Logf("[DIAG] ignoring host report request: upload already in flight");
    return false;
  }
  if (last_auto_ && now - *last_auto_ < request_gap_) {
    Logf("[DIAG] ignoring host report request: rate limited");
    return false;
  }
  in_flight_ = true;
  last_auto_ = now;
  return true;
}

void Uploader::Launch(const Request& request) {
  auto task = [this, request] { Run(request); };
  if (start_) {
    start_(std::move(task));
  } else {
    executor_.Post(std::move(task));
  }
}

void Uploader::Run(Request request) {
  std::optional<Request> next = std::move(request);
  while (next) {
    // Being destroyed: the task ends without touching anything else.
    if (stop_.stop_requested()) return;
    Upload(*next);
    next = Finish();
  }
}

std::optional<Request> Uploader::Finish() {
  std::lock_guard lock(mu_);
  while (queued_) {
    Request next = std::move(*queued_);
    queued_.reset();
    if (Valid(next, clock_.Now())) return next;
    Logf("[DIAG] dropping queued host report request: expired report=%s", next.report_id);
  }
  in_flight_ = false;
  return std::nullopt;
}

void Uploader::Upload(const Request& request) {
  const WallTime since = clock_.Now() - std::chrono::seconds(request.since_seconds);
  auto body = snapshot_(since, request.max_bytes);
  if (!body) {
    Logf("[DIAG] host report snapshot failed report=%s", request.report_id);
    return;
  }
  const std::string url = ReportURL(api_base_, request.report_id);
  const std::stop_token stop = stop_.get_token();
  long status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !clock_.SleepFor(retry_delay_, stop)) return;
    auto put = client_.Put(stop, url, *body, request.upload_token);
    status = put ? *put : 0;
    if (put && status < 500) break;
  }
  Logf("[DIAG] host report upload report=%s bytes=%d status=%d", request.report_id, body->size(),
       status);
}

}  // namespace qv::diagupload
