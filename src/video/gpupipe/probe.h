// What the rest of the agent asks before it would use the GPU pipeline: may
// this display use it (Probe), which start flags the feature switches set
// (SwitchFlags), can this executable act as the child (ChildEntryInstalled),
// and which program to launch (Executable).
//
// On this platform the GPU path is inactive: no child entry point is built
// in and Probe refuses every display, so fast mode is never offered and
// StartHost is never reached from the product. The host itself works against
// any GPP1 child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "foundation/killswitch/killswitch.h"

namespace qv::gpupipe {

// A display the fast path may not use.
struct ProbeRefusal {
  std::string reason;
  std::uint32_t hr = 0;
  std::string adapter;
  std::uint32_t vendor = 0;
};
// "gpupipe: fast path not available: <reason> (hr=0x%08X adapter=%q vendor=0x%04X)".
std::string FormatValue(const ProbeRefusal& r);
// An Error with that text that carries the record (As<ProbeRefusal>).
Error ToError(ProbeRefusal r);

struct ProbeResult {
  std::string adapter;  // the graphics adapter's description
  std::string encoder;  // the hardware encoder's name
  std::uint32_t vendor = 0;
};

// Here: ErrGPUPipeNotSupported for the empty name and for display device
// names of the child's platform; a ProbeRefusal "monitor-not-found" for any
// other name.
Result<ProbeResult> Probe(std::string_view monitor);

// The start flags from the four feature switches: priority 4, RGB input 8,
// encoder preset properties 1, display awake 2 (7 when none is set).
std::uint32_t SwitchFlags(killswitch::Table& table);
std::uint32_t SwitchFlags();

// Whether this executable can act as a GPU pipeline child. Not here.
bool ChildEntryInstalled();

// The absolute path of the running program.
Result<std::string> Executable();

// Executable's rule for a path the platform reported: a relative report is
// joined to `start_dir`, its leading "./" dropped.
std::string ExecutablePath(std::string_view reported, std::string_view start_dir);

}  // namespace qv::gpupipe
