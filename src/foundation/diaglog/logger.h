// The diagnostic log: the one process-wide record of what the agent does.
//
// Init puts it behind the standard line logger (qv::log) and behind the
// program's standard error and output streams (std::cerr, std::clog and
// std::cout), so every line, whoever wrote it, is redacted, folded, kept in
// a byte-bounded ring for snapshots and appended to rotating log files in
// the log folder. The process entry calls Init once at start, before
// anything logs, and Close of the returned Logger on every orderly way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "foundation/diaglog/line_cutter.h"
#include "foundation/diaglog/sink.h"

namespace qv::diaglog {

class Logger;
class StreamCapture;

struct InitResult {
  std::shared_ptr<Logger> logger;  // never null
  // Failure here only means file logging is off; the logger works.
  Result<void> file_logging;
};

// What Init is given; a field that is zero, negative or empty takes the
// default shown.
struct Options {
  std::filesystem::path dir;         // the default log folder (DefaultDir)
  std::int64_t ring_bytes = 0;       // 8 MiB
  std::int64_t file_bytes = 0;       // 5 MiB: rotation size
  std::int64_t max_files = 0;        // 5 main-process files
  std::int64_t max_child_files = 0;  // 3 per child role
  std::int64_t max_child_total = 0;  // 9 over all child roles
  std::string role;                  // "" for the main process
  bool disable_stdout = false;       // leave standard output uncaptured

  // The platform's answers on where logs go, replaceable so every branch can
  // be run. Empty: DefaultDir(); "not elevated"; no elevated log folder.
  std::function<Result<std::filesystem::path>()> default_dir;
  std::function<bool()> is_elevated;
  std::function<Result<std::filesystem::path>()> elevated_dir;
};

// The process's diagnostic log. Owned by the process entry (and shared with
// Default()); every method is safe from any thread.
class Logger : public std::enable_shared_from_this<Logger> {
 public:
  using Time = Clock::WallTime;

  ~Logger();  // closes, when Close was never called
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Takes bytes of the standard logger, cuts them into lines (see
  // LineCutter) and emits each finished line. Takes them all, always.
  std::size_t Write(std::string_view bytes);

  // The ring's lines stamped at or after `since` (Time{}: all) within
  // `budget` uncompressed bytes (zero or less: no budget), followed by the
  // pending fold summaries.
  std::string Snapshot(Time since, std::int64_t budget);

  // Snapshot as a gzip stream at the fastest compression level.
  Result<std::string> SnapshotGzip(Time since, std::int64_t budget);

  // Restores the streams and the standard logger, ends the capture readers
  // and the ticker, emits the last partial line and the pending summaries,
  // and closes the log file. Runs once; every call returns the same result:
  // the first file error of the run, else the error of closing the file.
  // The ring stays readable afterwards.
  Result<void> Close();

  // The options after defaulting (the folder as given).
  const Options& options() const { return opts_; }

 private:
  friend InitResult Init(Options opts, Clock& clock);
  struct PrevOutput;

  Logger(Options opts, Clock& clock, std::unique_ptr<FileSink> file);

  void Emit(std::string_view line);
  // Close's work; the destructor leaves the standard logger alone, since a
  // logger is only destroyed once its tee is no longer installed.
  Result<void> CloseOnce(bool restore_log_output);

  const Options opts_;
  Clock& clock_;
  Sink sink_;

  std::mutex line_mu_;  // taken before the sink's mutex
  LineCutter line_;     // guarded by line_mu_

  std::once_flag close_once_;
  Result<void> close_result_;  // written once inside close_once_

  // Set up by Init before the logger is shared; read by Close.
  std::vector<std::unique_ptr<StreamCapture>> captures_;
  std::shared_ptr<PrevOutput> prev_log_output_;  // null until the tee is in place
  bool stderr_captured_ = false;
  bool stdout_captured_ = false;
};

// Starts the diagnostic log and makes it the default logger. The logger is
// returned and made the default even when file logging failed.
InitResult Init(Options opts, Clock& clock);
InitResult Init(Options opts);  // on the system clock

// The default logger; null before Init.
std::shared_ptr<Logger> Default();

// SnapshotGzip of the default logger: the diagnostics upload's snapshot
// source. Fails with "diaglog is not initialized" before Init.
Result<std::string> SnapshotGzip(Clock::WallTime since, std::int64_t budget);

// Gzip at level 1 of `data`; the compressor's error on failure.
Result<std::string> GzipFast(std::string_view data);

}  // namespace qv::diaglog
