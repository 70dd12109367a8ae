// Records that describe how the owner of an encoder (an encoder child
// process, where one exists) was retired after a terminal failure. Plain data:
// filled by whoever retires an owner, read by the terminal encoder errors and
// recovery disposal. No encoder child process exists on this platform, so
// most fields stay zero here; codec negotiation's guard fills some of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::encoderipc {

// One packet an encoder child delivered.
struct Encoded {
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t submission = 0;
  std::int64_t pts = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<std::uint8_t> data;

  friend bool operator==(const Encoded&, const Encoded&) = default;
};

// The outcome of retiring an encoder and its owning process.
struct CloseResult {
  bool cooperative = false;  // the owner stopped at the program's request
  bool closed = false;       // the channel to the owner was closed
  bool exited = false;       // the owning process has exited
  int exit_code = 0;
  bool timed_out = false;   // the retirement ran out of time
  bool unreaped = false;    // the process may still exist: its exit was not collected
  std::string drain_error;  // why draining the owner's last output failed
  std::string read_error;   // the last read error on the channel
  std::string stderr_text;  // the owner's error output ("stderr" is a C macro)
  bool stderr_truncated = false;
  std::vector<Encoded> final_packets;   // delivered while retiring
  bool final_packets_overflow = false;  // more arrived than were kept
  bool deadline_applied = false;
  bool deadline_expired = false;
  bool forced = false;  // stopped by force
  std::chrono::nanoseconds retirement_elapsed{};
  std::chrono::nanoseconds drain_elapsed{};
  std::chrono::nanoseconds reader_elapsed{};
  std::chrono::nanoseconds wait_elapsed{};

  friend bool operator==(const CloseResult&, const CloseResult&) = default;
};

}  // namespace qv::encoderipc
