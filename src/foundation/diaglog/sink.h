// The pipeline behind every writer of the diagnostic log: redaction, repeat
// folding, the in-memory ring and the current log file, plus the ticker that
// writes fold summaries whose window ran out.
//
// Thread-safe. Lock order: a writer's line mutex, then mu_, then the ring's
// own mutex. Redaction runs before mu_ is taken, so a slow line never holds
// up the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/loop.h"
#include "foundation/diaglog/file_sink.h"
#include "foundation/diaglog/fold.h"
#include "foundation/diaglog/ring.h"

namespace qv::diaglog {

class Sink {
 public:
  using Time = Clock::WallTime;

  // `file` may be null: file logging is off and lines reach only the ring.
  Sink(Clock& clock, std::int64_t ring_bytes, std::unique_ptr<FileSink> file);
  ~Sink();  // stops the ticker
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // One finished line stamped `t`: redacted, folded, then kept in the ring
  // and the file.
  void EmitLine(std::string_view line, Time t);

  // The summaries whose fold window ran out by `now`, kept as lines.
  void FlushExpired(Time now);

  // The ring's lines at or after `since` (Time{}: all) within `budget` bytes
  // (zero or less: no budget), followed by the pending fold summaries. The
  // summaries come first out of the budget; the newest qualifying line is
  // always present when any budget is left for lines.
  std::string Snapshot(Time since, std::int64_t budget);

  // Writes every pending summary and closes the file. The first file error
  // of the run, else the result of closing the file. Lines emitted later
  // still reach the ring.
  Result<void> Close();

  // Calls FlushExpired every `interval` on the clock until StopTicker.
  void StartTicker(std::chrono::nanoseconds interval);
  // Stops and waits for the ticker; nothing when it never started.
  void StopTicker();

 private:
  void KeepLocked(std::vector<std::string> lines, Time t);

  Clock& clock_;
  RingBuffer ring_;
  std::mutex mu_;
  std::unique_ptr<FileSink> file_;  // guarded by mu_
  Folder folder_;                   // guarded by mu_
  std::mutex ticker_mu_;            // guards ticker_ itself, not its ticks
  Loop ticker_;                     // guarded by ticker_mu_
};

}  // namespace qv::diaglog
