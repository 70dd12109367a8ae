// Feature switches: named behaviours of the video pipeline that the person
// running the machine can turn on or off with an environment variable
// "QUORVANE_<NAME>" (1/on/yes/true, 0/off/no/false), without a new build.
//
// Each switch is resolved once per process, logged once as
// "[SWITCH] <NAME>=on|off source=env|registry|default", and then served from
// a cache, so a switch cannot change under a running pipeline. The process
// has one switch table; any thread may look up a switch.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::killswitch {

inline constexpr std::string_view kEnvPrefix = "QUORVANE_";

enum class Source { kEnv, kRegistry, kDefault };

// "env", "registry" or "default".
std::string_view SourceName(Source source);

struct State {
  bool enabled = false;
  Source source = Source::kDefault;

  friend bool operator==(const State&, const State&) = default;
};

// A switch the program reads, with the default its readers pass.
struct Switch {
  std::string_view name;
  bool default_on;
};

inline constexpr Switch kGPUPipeline{"GPU_PIPELINE", true};
inline constexpr Switch kGPUPipelinePriority{"GPU_PIPELINE_PRIORITY", true};
inline constexpr Switch kGPUPipelineRGBInput{"GPU_PIPELINE_RGB_INPUT", false};
inline constexpr Switch kMFTPresetProps{"MFT_PRESET_PROPS", true};
inline constexpr Switch kCaptureDisplayAwake{"CAPTURE_DISPLAY_AWAKE", true};
inline constexpr Switch kFastScale{"FAST_SCALE", true};
inline constexpr Switch kFastScaleBox{"FAST_SCALE_BOX", true};

// Values of the GPU pipeline child's switch flags.
inline constexpr int kFlagMFTPresetProps = 1;
inline constexpr int kFlagCaptureDisplayAwake = 2;
inline constexpr int kFlagGPUPipelinePriority = 4;
inline constexpr int kFlagGPUPipelineRGBInput = 8;

// Looks up a full environment variable name; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& var)>;
// Looks up a switch by name in the platform's settings store.
using RegistryLookup = std::function<std::optional<bool>(std::string_view name)>;

struct Readers {
  EnvLookup env;
  RegistryLookup registry;
};

// The process environment and PlatformRegistryValue.
Readers SystemReaders();

// A switch value: trimmed of blanks and lower-cased, "1", "on", "yes",
// "true" are on and "0", "no", "off", "false" off; anything else, the empty
// text included, is no value.
std::optional<bool> Parse(std::string_view text);

// The platform's settings store. Linux has no registry: never found.
std::optional<bool> PlatformRegistryValue(std::string_view name);

// The switch's value from the environment, else the registry, else `def`;
// neither cached nor logged. A missing reader counts as "not set".
State Resolve(std::string_view name, bool def, const Readers& readers);

// A cache of resolved switches. Thread-safe. Entries are never removed.
class Table {
 public:
  explicit Table(Readers readers);

  // The cached state of `name`; on the first lookup it is resolved with
  // `def`, cached and logged. Later lookups ignore their `def`.
  State LookupDefault(std::string_view name, bool def);

  bool On(const Switch& sw) { return LookupDefault(sw.name, sw.default_on).enabled; }

  // The GPU pipeline child's switch flags: the four switches read in the
  // order priority, RGB input, MFT preset properties, display awake, and
  // the flag values of those that are on added up.
  int GPUPipelineFlags();

 private:
  const Readers readers_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> cache_;  // guarded by mu_
};

// The process's switch table, reading the real environment.
Table& ProcessTable();

inline State LookupDefault(std::string_view name, bool def) {
  return ProcessTable().LookupDefault(name, def);
}
inline bool On(const Switch& sw) { return ProcessTable().On(sw); }
inline int GPUPipelineFlags() { return ProcessTable().GPUPipelineFlags(); }

}  // namespace qv::killswitch
