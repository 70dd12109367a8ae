#include "foundation/diaglog/logger.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <iostream>
#include <limits>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/format.h"
#include "foundation/diaglog/capture.h"
#include "foundation/diaglog/crash.h"
#include "foundation/diaglog/file_sink.h"

namespace qv::diaglog {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDefaultRingBytes = 8 * 1024 * 1024;
constexpr std::chrono::seconds kTickInterval{1};

std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;  // guarded by g_default_mu

Options Defaulted(Options opts) {
  const FileLimits limits = DefaultedLimits(
      FileLimits{opts.file_bytes, opts.max_files, opts.max_child_files, opts.max_child_total});
  if (opts.ring_bytes <= 0) opts.ring_bytes = kDefaultRingBytes;
  opts.file_bytes = limits.max_bytes;
  opts.max_files = limits.max_files;
  opts.max_child_files = limits.max_child;
  opts.max_child_total = limits.max_child_all;
  return opts;
}

// Where the log files go, by the platform's answers.
Result<fs::path> ChooseDir(const Options& opts) {
  if (!opts.dir.empty()) return opts.dir;
  auto dir = opts.default_dir ? opts.default_dir() : DefaultDir();
  if (!dir) return Fail(dir.error());
  // Linux never asks an elevated process to keep a log apart; the question
  // stays replaceable so the refusal below can be exercised.
  const bool elevated = opts.is_elevated ? opts.is_elevated() : false;
  if (!elevated) return dir;
  auto elevated_dir =
      opts.elevated_dir
          ? opts.elevated_dir()
          : Result<fs::path>(Fail(Error::New("no elevated log folder on this platform")));
  if (!elevated_dir) {
    return Fail(
        Errorf("elevated process: no log file in the user's folder: %w", elevated_dir.error()));
  }
  return elevated_dir;
}

}  // namespace

Logger::Logger(Options opts, Clock& clock, std::unique_ptr<FileSink> file)
    : opts_(std::move(opts)), clock_(clock), sink_(clock, opts_.ring_bytes, std::move(file)) {}

// The standard logger's output from before Init. The tee is installed
// before SetOutput can tell what it replaced, so the tee finds it here: the
// pointer is published once the value is in place.
struct Logger::PrevOutput {
  log::Output output;
  std::atomic<const log::Output*> published{nullptr};

  void Forward(std::string_view line) const {
    const log::Output* prev;
    // Only a line logged in the instant between SetOutput and the publishing
    // waits here, and the publisher holds no lock it could need.
    while ((prev = published.load(std::memory_order_acquire)) == nullptr) {
      std::this_thread::yield();
    }
    if (*prev) {
      (*prev)(line);
    } else {
      (void)WriteAll(STDERR_FILENO, line);  // an empty output is the standard error
    }
  }
};

Logger::~Logger() {
  std::call_once(close_once_, [this] { close_result_ = CloseOnce(false); });
}

void Logger::Emit(std::string_view line) { sink_.EmitLine(line, clock_.Now()); }

std::size_t Logger::Write(std::string_view bytes) {
  std::unique_lock lock(line_mu_);
  if (line_.pending() == 0) {
    if (auto whole = LineCutter::WholeLine(bytes)) {
      // The usual write: one whole line. Emitted outside line_mu_ so that
      // writers on several threads redact in parallel; nothing pending means
      // no earlier bytes can belong in front of it.
      lock.unlock();
      Emit(*whole);
      return bytes.size();
    }
  }
  line_.Feed(bytes, [this](std::string_view line) { Emit(line); });
  return bytes.size();
}

std::string Logger::Snapshot(Time since, std::int64_t budget) {
  return sink_.Snapshot(since, budget);
}

Result<std::string> Logger::SnapshotGzip(Time since, std::int64_t budget) {
  return GzipFast(Snapshot(since, budget));
}

Result<void> Logger::Close() {
  std::call_once(close_once_, [this] { close_result_ = CloseOnce(true); });
  return close_result_;
}

Result<void> Logger::CloseOnce(bool restore_log_output) {
  for (auto& capture : captures_) capture->Restore();
  if (restore_log_output && prev_log_output_) {
    // Dropping our tee here never destroys this logger: Close's caller holds
    // a reference.
    log::SetOutput(prev_log_output_->output);
  }

  for (auto& capture : captures_) capture->CloseWriter();
  for (auto& capture : captures_) capture->Wait();

  sink_.StopTicker();
  {
    std::lock_guard lock(line_mu_);
    line_.Flush([this](std::string_view line) { Emit(line); });
  }
  return sink_.Close();
}

InitResult Init(Options opts, Clock& clock) {
  opts = Defaulted(std::move(opts));

  Result<void> file_logging;
  std::unique_ptr<FileSink> file;
  if (auto dir = ChooseDir(opts); !dir) {
    file_logging = Fail(dir.error());
  } else {
    const std::string prefix = RolePrefix(opts.role);
    auto opened = FileSink::Open(
        *dir, prefix,
        FileLimits{opts.file_bytes, opts.max_files, opts.max_child_files, opts.max_child_total},
        clock);
    if (!opened) {
      file_logging = Fail(opened.error());
    } else {
      file = std::move(*opened);
      // A crash report is a bonus; the log works without one.
      (void)SetCrashOutput(*dir, prefix);
    }
  }

  std::shared_ptr<Logger> logger(new Logger(opts, clock, std::move(file)));

  if (auto c = StreamCapture::Start("stderr", {&std::cerr, &std::clog}, STDERR_FILENO,
                                    logger->sink_, clock)) {
    logger->captures_.push_back(std::move(c));
    logger->stderr_captured_ = true;
  }
  if (!opts.disable_stdout) {
    if (auto c =
            StreamCapture::Start("stdout", {&std::cout}, STDOUT_FILENO, logger->sink_, clock)) {
      logger->captures_.push_back(std::move(c));
      logger->stdout_captured_ = true;
    }
  }

  // The standard logger's lines go to the log once and straight on to the
  // previous output (the real standard error), not through the capture. The
  // tee owns a reference, so the logger lives while any tee of it can run.
  auto prev = std::make_shared<Logger::PrevOutput>();
  prev->output = log::SetOutput([logger, prev](std::string_view line) {
    logger->Write(line);
    prev->Forward(line);
  });
  prev->published.store(&prev->output, std::memory_order_release);
  logger->prev_log_output_ = prev;

  logger->sink_.StartTicker(kTickInterval);

  if (!file_logging) {
    const std::string line = Sprintf("[DIAGLOG] file logging disabled: %v", file_logging.error());
    logger->sink_.EmitLine(line, clock.Now());
    if (logger->stderr_captured_) (void)WriteAll(STDERR_FILENO, line + "\n");
  }

  {
    std::lock_guard lock(g_default_mu);
    g_default = logger;
  }
  return InitResult{std::move(logger), std::move(file_logging)};
}

InitResult Init(Options opts) { return Init(std::move(opts), RealClock()); }

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_default_mu);
  return g_default;
}

Result<std::string> SnapshotGzip(Clock::WallTime since, std::int64_t budget) {
  std::shared_ptr<Logger> logger = Default();
  if (!logger) return Fail(Error::New("diaglog is not initialized"));
  return logger->SnapshotGzip(since, budget);
}

Result<std::string> GzipFast(std::string_view data) {
  z_stream zs{};
  // 16 + 15: a gzip wrapper around a 32 KiB window.
  int rc = ::deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(Errorf("gzip: %s", std::string_view(::zError(rc))));

  std::string out;
  out.resize(::deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(
                                     data.size(), std::numeric_limits<uInt>::max()))) +
             64);
  std::size_t used = 0;
  const char* in = data.data();
  std::size_t left = data.size();
  do {
    const auto take =
        static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = take;
    in += take;
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      const auto room = static_cast<uInt>(
          std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = room;
      rc = ::deflate(&zs, flush);
      used += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) {
        ::deflateEnd(&zs);
        return Fail(Errorf("gzip: %s", std::string_view(::zError(rc))));
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  ::deflateEnd(&zs);
  out.resize(used);
  return out;
}

}  // namespace qv::diaglog
