// The console's "command_event" messages, laid out by hand: a job's output
// goes out as thousands of these, and building a JSON tree for each one
// (a dozen small allocations and a copy of the output) cost more than the
// rest of the console's work on that output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::commandexec {

// One event; each optional key is written only when it carries something
// (empty text, false, 0), "exit_code" only when present and with_outcome.
struct JobEventFields {
  std::string_view session_id;
  std::uint64_t generation = 0;
  std::string_view job_id;
  std::string_view digest;
  std::string_view state;
  std::string_view stream;
  std::uint64_t seq = 0;
  std::string_view data;
  bool snapshot = false, begin = false, end = false;
  bool with_outcome = false;  // exit code and error (first and last snapshot events)
  std::optional<int> exit_code;
  std::string_view error;
  bool truncated = false, evicted = false, elevated = false;
};

// The event as JSON text, keys in the order of the message's definition,
// strings escaped as json::Write escapes them.
std::string EncodeJobEvent(const JobEventFields& f);

// A refused request: the base, "state" "rejected" and the reason.
std::string EncodeRefusal(std::string_view session_id, std::uint64_t generation,
                          std::string_view job_id, std::string_view reason);

}  // namespace qv::commandexec
