// Runs the curl command-line tool the way a browser would visit a URL, for
// the tests of the loopback callback and of the whole enrollment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace qv::enroll::testing {

inline constexpr const char* kCurl = "/usr/bin/curl";

struct CurlRun {
  int exit_code = -1;  // -1: could not run
  std::string out;     // what curl wrote to standard output
};

// True when the curl tool is there; otherwise records a failure that names
// it, so a missing tool never lets a test pass.
inline bool CurlAvailable() {
  if (::access(kCurl, X_OK) == 0) return true;
  ADD_FAILURE() << "the curl command-line tool is required at " << kCurl
                << " (Debian package curl)";
  return false;
}

// curl with `args`; gives up (and stops it) after `bound`.
inline CurlRun RunCurl(std::vector<std::string> args,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  CurlRun run;
  if (!CurlAvailable()) return run;
  qv::test::RunOptions options;
  options.child.program = kCurl;
  options.child.args = std::move(args);
  options.child.err = qv::test::Stream::kInherit;
  options.timeout = bound;
  auto done = qv::test::RunProgram(std::move(options));
  if (!done) {
    ADD_FAILURE() << "cannot start curl: " << done.error().Text();
    return run;
  }
  if (done->timed_out) ADD_FAILURE() << "curl did not finish in time";
  run.out = std::move(done->out);
  run.exit_code = done->status.signal != 0 ? 128 + done->status.signal : done->status.code;
  return run;
}

}  // namespace qv::enroll::testing
