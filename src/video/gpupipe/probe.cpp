#include "video/gpupipe/probe.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <utility>

#include "core/files.h"
#include "core/format.h"
#include "video/gpupipe/errors.h"
#include "video/gpupipe/protocol.h"

namespace qv::gpupipe {
namespace {

// The working directory when the process started, before anything could
// change it; read during static initialisation.
const std::string& StartDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}
[[maybe_unused]] const std::string& kStartDirAtLoad = StartDir();

}  // namespace

std::string FormatValue(const ProbeRefusal& r) {
  return Sprintf("gpupipe: fast path not available: %s (hr=0x%08X adapter=%q vendor=0x%04X)",
                 r.reason, r.hr, r.adapter, r.vendor);
}

Error ToError(ProbeRefusal r) {
  std::string text = FormatValue(r);
  return Error::WithValue(std::move(text), std::move(r));
}

Result<ProbeResult> Probe(std::string_view monitor) {
  if (monitor.empty() || IsDisplayDeviceName(monitor)) return Fail(ErrGPUPipeNotSupported());
  return Fail(ToError(ProbeRefusal{"monitor-not-found", 0, "", 0}));
}

std::uint32_t SwitchFlags(killswitch::Table& table) {
  return static_cast<std::uint32_t>(table.GPUPipelineFlags());
}

std::uint32_t SwitchFlags() { return SwitchFlags(killswitch::ProcessTable()); }

bool ChildEntryInstalled() {
  // The child side (capture and encoding on the graphics hardware) is not
  // built into this agent, so no entry point answers kChildArg.
  return false;
}

std::string ExecutablePath(std::string_view reported, std::string_view start_dir) {
  if (reported.starts_with('/')) return std::string(reported);
  if (reported.starts_with("./")) reported.remove_prefix(2);
  std::string out(start_dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(reported);
  return out;
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("gpupipe: executable", errno));
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    return Fail(ErrnoError("gpupipe: executable", ENAMETOOLONG));
  }
  const std::string_view reported(buf, static_cast<std::size_t>(n));
  if (!reported.starts_with('/') && StartDir().empty()) {
    return Fail(Error::New("gpupipe: executable: relative path and no working directory"));
  }
  return ExecutablePath(reported, StartDir());
}

}  // namespace qv::gpupipe
