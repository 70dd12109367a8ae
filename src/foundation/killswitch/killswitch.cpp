#include "foundation/killswitch/killswitch.h"

#include <cstdlib>
#include <utility>

#include "core/log.h"

namespace qv::killswitch {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> ProcessEnv(const std::string& var) {
  const char* v = std::getenv(var.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view SourceName(Source source) {
  switch (source) {
    case Source::kEnv:
      return "env";
    case Source::kRegistry:
      return "registry";
    case Source::kDefault:
      return "default";
  }
  return "default";
}

Readers SystemReaders() { return Readers{ProcessEnv, PlatformRegistryValue}; }

std::optional<bool> Parse(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  // The longest accepted value is "false"; anything longer is no value, and
  // we need not copy an arbitrarily long environment value to find that out.
  if (text.size() > 5) return std::nullopt;
  std::string v(text);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

std::optional<bool> PlatformRegistryValue(std::string_view /*name*/) { return std::nullopt; }

State Resolve(std::string_view name, bool def, const Readers& readers) {
  if (readers.env) {
    std::string var(kEnvPrefix);
    var += name;
    if (std::optional<std::string> raw = readers.env(var)) {
      if (std::optional<bool> on = Parse(*raw)) return State{*on, Source::kEnv};
    }
  }
  if (readers.registry) {
    if (std::optional<bool> on = readers.registry(name)) return State{*on, Source::kRegistry};
  }
  return State{def, Source::kDefault};
}

Table::Table(Readers readers) : readers_(std::move(readers)) {}

State Table::LookupDefault(std::string_view name, bool def) {
  State state;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    state = Resolve(name, def, readers_);
    cache_.emplace(std::string(name), state);
  }
  // Only the lookup that filled the entry gets here, so the line is written
  // once; it is written after unlocking so the logger never runs under mu_.
  log::Printf("[SWITCH] %s=%s source=%s", name, state.enabled ? "on" : "off",
              SourceName(state.source));
  return state;
}

int Table::GPUPipelineFlags() {
  int flags = 0;
  if (On(kGPUPipelinePriority)) flags += kFlagGPUPipelinePriority;
  if (On(kGPUPipelineRGBInput)) flags += kFlagGPUPipelineRGBInput;
  if (On(kMFTPresetProps)) flags += kFlagMFTPresetProps;
  if (On(kCaptureDisplayAwake)) flags += kFlagCaptureDisplayAwake;
  return flags;
}

Table& ProcessTable() {
  // Never destroyed: a pipeline thread may still look up a switch while
  // static destructors run at exit.
  static Table* const table = new Table(SystemReaders());
  return *table;
}

}  // namespace qv::killswitch
