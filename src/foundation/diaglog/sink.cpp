#include "foundation/diaglog/sink.h"

#include <utility>

#include "foundation/diaglog/redact.h"

namespace qv::diaglog {

Sink::Sink(Clock& clock, std::int64_t ring_bytes, std::unique_ptr<FileSink> file)
    : clock_(clock), ring_(ring_bytes), file_(std::move(file)) {}

Sink::~Sink() { StopTicker(); }

void Sink::KeepLocked(std::vector<std::string> lines, Time t) {
  for (std::string& line : lines) {
    if (file_) file_->Write(line);
    ring_.Add(t, std::move(line));
  }
}

void Sink::EmitLine(std::string_view line, Time t) {
  std::string redacted = Redact(line);
  std::lock_guard lock(mu_);
  KeepLocked(folder_.Process(redacted, t), t);
}

void Sink::FlushExpired(Time now) {
  std::lock_guard lock(mu_);
  KeepLocked(folder_.FlushExpired(now), now);
}

std::string Sink::Snapshot(Time since, std::int64_t budget) {
  std::lock_guard lock(mu_);
  std::string summaries;
  for (const std::string& s : folder_.PendingSummaries()) {
    summaries += s;
    summaries += '\n';
  }
  std::string out;
  if (budget <= 0) {
    out = ring_.Read(since, 0);
  } else {
    const std::int64_t rest = budget - static_cast<std::int64_t>(summaries.size());
    if (rest > 0) out = ring_.Read(since, rest);
  }
  out += summaries;
  return out;
}

Result<void> Sink::Close() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  KeepLocked(folder_.Flush(now), now);
  if (!file_) return {};
  return file_->Close();
}

void Sink::StartTicker(std::chrono::nanoseconds interval) {
  std::lock_guard lock(ticker_mu_);
  if (ticker_.Running()) return;
  ticker_ = StartPeriodicLoop(clock_, interval, [this] { FlushExpired(clock_.Now()); });
}

void Sink::StopTicker() {
  std::lock_guard lock(ticker_mu_);
  ticker_.Close();
}

}  // namespace qv::diaglog
