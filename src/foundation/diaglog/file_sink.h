// The on-disk half of the diagnostic log: rotating log files named after the
// process role, start time, process id and a sequence number, each opened
// with a header line, and pruning that keeps only a few files per role in a
// folder shared by the main process and its encoder children.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/files.h"
#include "core/folders.h"

namespace qv::diaglog {

// Limits of one writer; zero or less takes the default shown.
struct FileLimits {
  std::int64_t max_bytes = 0;      // rotation size, 5 MiB
  std::int64_t max_files = 0;      // main-process files kept, 5
  std::int64_t max_child = 0;      // files kept per child role, 3
  std::int64_t max_child_all = 0;  // files kept over all child roles, 9
};

// The limits with defaults filled in.
FileLimits DefaultedLimits(FileLimits limits);

// The cache folder's "Zelmiranth/logs"; "log directory: <cause>" (wrapping
// the cause) when the cache folder cannot be found. Nothing is created.
Result<std::filesystem::path> DefaultDir(const EnvLookup& env);
Result<std::filesystem::path> DefaultDir();

// "" for the main process (an empty or blank role), else "child-" + the
// lowered role with every character outside [a-z0-9-] replaced by one '-'
// per character (not per byte) + "-".
std::string RolePrefix(std::string_view role);

// prefix + "quorvane-" + start stamp ("20060102T150405Z", UTC) + "-" + pid +
// "-" + seq with at least three digits + ".log".
std::string LogFileName(std::string_view prefix, Clock::WallTime start, std::int64_t pid,
                        std::int64_t seq);

// What a log-file name tells: its group (the role prefix, "" for the main
// process) and the id of the process that wrote it.
struct LogFileInfo {
  std::string group;
  std::int64_t pid = 0;
};

// The group and writer of a name matching the log-file pattern; nullopt for
// any other name (crash files included).
std::optional<LogFileInfo> ParseLogFileName(std::string_view name);

// The first line of every log file, newline included.
std::string HeaderLine(std::int64_t pid, Clock::WallTime now);

// Whether the process that wrote a file may still have it open: true when
// `pid` names a process that exists, whether or not we may signal it.
bool ProcessAlive(std::int64_t pid);

// The rotating file writer. Holds no lock: the pipeline calls every method
// under its own mutex. After the first write or rotation error it writes
// nothing more for the rest of the run and keeps that error for Close.
class FileSink {
 public:
  // Creates `dir` (0700, parents too), opens the first file (sequence 001)
  // and prunes. Fails when the folder cannot be made or the first file
  // cannot be created, written or measured.
  static Result<std::unique_ptr<FileSink>> Open(std::filesystem::path dir, std::string prefix,
                                                FileLimits limits, Clock& clock);

  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Appends `line` and a newline, rotating first when the file would pass
  // its size limit. A line longer than the limit goes whole into a fresh
  // file.
  void Write(std::string_view line);

  // Closes the current file and opens the next one, then prunes.
  Result<void> Rotate();

  // The first remembered error, else the result of closing the file.
  Result<void> Close();

  // Removes old log files of every role beyond the limits, newest kept. The
  // current file always survives, and so does every file whose writer is
  // still alive (another process may still be appending to it).
  void Prune();

  // Full path of the current file; empty when there is none.
  const std::filesystem::path& current() const { return current_; }
  // Whether a file is open for writing.
  bool has_file() const { return static_cast<bool>(file_); }
  std::int64_t size() const { return size_; }

 private:
  FileSink(std::filesystem::path dir, std::string prefix, FileLimits limits, Clock& clock)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), limits_(limits), clock_(clock) {}

  Result<void> OpenNext();
  void Remember(const Error& err);

  const std::filesystem::path dir_;
  const std::string prefix_;
  const FileLimits limits_;
  Clock& clock_;
  const std::int64_t pid_ = ::getpid();

  UniqueFd file_;
  std::int64_t size_ = 0;  // bytes in the current file, header included
  std::filesystem::path current_;
  std::int64_t seq_ = 0;  // last sequence number used; the first file is 001
  std::optional<Error> err_;
  std::string scratch_;  // line + newline, reused to write both at once
};

}  // namespace qv::diaglog
