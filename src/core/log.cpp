#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

namespace qv::log {
namespace {

struct State {
  std::mutex mu;
  Output output;
};

State& state() {
  // Leaked on purpose: lines may still be logged from other threads while
  // static destructors run at exit.
  static State* s = new State();
  return *s;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Output SetOutput(Output output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::swap(s.output, output);
  return output;
}

void Print(std::string_view message) {
  std::string line = FormatLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  State& s = state();
  // Held across the write so that lines reach the output in one piece and in
  // the order they were stamped.
  std::lock_guard lock(s.mu);
  if (s.output) {
    s.output(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace qv::log
