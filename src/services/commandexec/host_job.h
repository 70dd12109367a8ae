// The console's job record and the limits its two halves share: host.cpp
// (intake, events, sending) and host_jobs.cpp (running a job, its output).
// Private to the console.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "services/commandexec/host.h"
#include "services/commandexec/retained_text.h"

namespace qv::commandexec {

inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr std::size_t kChunkBytes = 4096;

// One pump's read buffer, with room in front of the read for the beginning
// of a character that the previous read cut off: the two are joined in
// place, so no read is copied to complete a character.
struct ReadBuffer {
  static constexpr std::size_t kCarryRoom = 3;  // a carry is at most 3 bytes
  char bytes[kCarryRoom + kReadBuffer];
  char* read_at() { return bytes + kCarryRoom; }
};
// Output waiting for the sender thread above which the pumps stop reading, so
// a job's output moves at the pace of the slowest sender instead of piling
// up in memory (the shell then waits on its full pipe).
inline constexpr std::size_t kOutHighWater = std::size_t{1} << 20;
// The level a pump stopped at the high water waits for before it reads again:
// it then reads some 128 buffers in a row instead of being woken for each
// event the sender takes (two system calls a wake-up, as many as the read).
inline constexpr std::size_t kOutLowWater = std::size_t{512} << 10;
// While a pump reads output back to back, the events it makes wake the
// sender thread only once this much is queued, or when the pump runs dry:
// the sender then hands a burst of events to the channel in one turn instead
// of waking for each 4 KiB chunk, and the packets leave together.
inline constexpr std::size_t kWakeBatch = std::size_t{64} << 10;

// A snapshot's chunks of both streams, made on the sender thread: the
// job's fields as they were when the snapshot was asked for, and its text
// frozen then.
struct Host::SnapshotText {
  std::string session_id, job_id, digest, state;
  std::uint64_t generation = 0;
  bool truncated = false, evicted = false, elevated = false;
  RetainedText::Frozen out, err;
};

struct Host::Job {
  std::string id;
  std::string origin;
  std::string connection_id;
  std::string command;
  std::string digest;
  bool elevated = false;
  ElevationGrant grant;
  std::string state;
  RetainedText out, err;
  std::string out_carry, err_carry;
  std::uint64_t retained = 0;
  std::uint64_t seq = 0;
  std::shared_ptr<Process> proc;
  bool cancel_requested = false;
  bool timed_out = false;
  bool terminal = false;
  bool truncated = false;
  bool evicted = false;
  std::uint64_t terminal_seq = 0;
  std::optional<int> exit_code;
  std::string term_err;
  // Set when the job is being ended: its pumps read on without waiting for
  // the sender thread, so they drain and end.
  std::atomic<bool> unthrottled{false};
};

}  // namespace qv::commandexec
