// The device identifier: a stable, non-reversible name for this computer that
// the host key records and the service sees at registration.
//
// It is derived from the platform's own machine identifier, which on Linux is
// /etc/machine-id (machine-id(5)), so it survives reinstalling the app but not
// the OS. The raw machine id never leaves the process: only a truncated
// SHA-256 under a domain label does, so the identifier cannot be matched
// against other software that reports the machine id.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::deviceid {

// Reads the platform's machine identifier text.
using PlatformReader = std::function<Result<std::string>()>;

inline constexpr std::string_view kMachineIdPath = "/etc/machine-id";

// machine-id(5) is 33 bytes; anything past this is not one.
inline constexpr std::size_t kMaxMachineIdBytes = 4096;

// The identifier of this computer: Derive of what `read` returns; empty when
// it fails. Get() reads /etc/machine-id.
std::string Get();
std::string Get(const PlatformReader& read);

// 32 lower-case hex characters: the first 16 bytes of SHA-256 over
// "quorvane-device-id-v1", one zero byte and the normalised identifier
// (blanks trimmed, ASCII lower-cased, one '{' and one '}' at the ends
// dropped, trimmed again). Empty when nothing is left after normalising.
std::string Derive(std::string_view platform_id);

// The machine id in the file at `path`: 32 hex digits once blanks at the
// ends are trimmed. An unreadable file, one over kMaxMachineIdBytes, any
// other content ("uninitialized" during first boot included) and the
// all-zero id, which systemd treats as no id, are errors.
Result<std::string> ReadMachineId(const std::filesystem::path& path);

// What ReadMachineId's error Is() when the file was read but holds no
// usable id.
const Error& ErrNotMachineId();

// A PlatformReader of ReadMachineId(path).
PlatformReader MachineIdReader(std::filesystem::path path = std::filesystem::path(kMachineIdPath));

}  // namespace qv::deviceid
