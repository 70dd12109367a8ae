#include "foundation/killswitch/killswitch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace qv::killswitch {
namespace {

TEST(ParseTest, AcceptedValues) {
  const struct {
    std::string_view in;
    std::optional<bool> want;
  } kCases[] = {
      {"1", true},
      {"on", true},
      {"yes", true},
      {"true", true},
      {"0", false},
      {"no", false},
      {"off", false},
      {"false", false},
      {"  Yes\t", true},
      {"TRUE", true},
      {"\nOfF ", false},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2", std::nullopt},
      {"enabled", std::nullopt},
      {"y", std::nullopt},
      {"1 1", std::nullopt},
      {"truee", std::nullopt},
      {"-1", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.in << '"');
    EXPECT_EQ(Parse(c.in), c.want);
  }
  EXPECT_EQ(Parse(std::string(1 << 20, ' ') + "on" + std::string(1 << 20, ' ')), true);
}

// Scripted environment and registry.
Readers FakeReaders(std::map<std::string, std::string> env,
                    std::map<std::string, bool> registry = {}) {
  return Readers{[env = std::move(env)](const std::string& var) -> std::optional<std::string> {
                   auto it = env.find(var);
                   if (it == env.end()) return std::nullopt;
                   return it->second;
                 },
                 [registry = std::move(registry)](std::string_view name) -> std::optional<bool> {
                   auto it = registry.find(std::string(name));
                   if (it == registry.end()) return std::nullopt;
                   return it->second;
                 }};
}

TEST(ResolveTest, EnvironmentThenRegistryThenDefault) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, bool> registry;
    bool def;
    State want;
  } kCases[] = {
      {"env on with blanks", {{"QUORVANE_FAST_SCALE", " Yes "}}, {}, false, {true, Source::kEnv}},
      {"env off beats the default",
       {{"QUORVANE_FAST_SCALE", "0"}},
       {},
       true,
       {false, Source::kEnv}},
      {"not a value: the default decides",
       {{"QUORVANE_FAST_SCALE", "2"}},
       {},
       false,
       {false, Source::kDefault}},
      {"empty value: the default decides",
       {{"QUORVANE_FAST_SCALE", ""}},
       {},
       true,
       {true, Source::kDefault}},
      {"registry when the env has no value",
       {{"QUORVANE_FAST_SCALE", "maybe"}},
       {{"FAST_SCALE", false}},
       true,
       {false, Source::kRegistry}},
      {"env beats the registry",
       {{"QUORVANE_FAST_SCALE", "on"}},
       {{"FAST_SCALE", false}},
       false,
       {true, Source::kEnv}},
      {"only the prefixed variable counts",
       {{"FAST_SCALE", "on"}},
       {},
       false,
       {false, Source::kDefault}},
      {"another switch's variable does not count",
       {{"QUORVANE_FAST_SCALE_BOX", "on"}},
       {},
       false,
       {false, Source::kDefault}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve("FAST_SCALE", c.def, FakeReaders(c.env, c.registry)), c.want);
  }
  EXPECT_EQ(Resolve("FAST_SCALE", true, Readers{}), (State{true, Source::kDefault}));
  EXPECT_EQ(PlatformRegistryValue("FAST_SCALE"), std::nullopt);
}

TEST(SourceNameTest, Texts) {
  EXPECT_EQ(SourceName(Source::kEnv), "env");
  EXPECT_EQ(SourceName(Source::kRegistry), "registry");
  EXPECT_EQ(SourceName(Source::kDefault), "default");
}

// Collects the process log's lines for the life of a test.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::SetOutput(std::move(previous_)); }

  // The captured lines that carry "[SWITCH]", from the tag on.
  std::vector<std::string> SwitchLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::size_t at = line.find("[SWITCH]");
      if (at == std::string::npos) continue;
      std::string msg = line.substr(at);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      out.push_back(std::move(msg));
    }
    return out;
  }

  log::Output previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TableTest, ResolvesOnceLogsOnce) {
  std::atomic<int> env_reads = 0;
  Readers readers = FakeReaders({{"QUORVANE_FAST_SCALE", " Yes "}});
  readers.env = [&env_reads, inner = readers.env](const std::string& var) {
    ++env_reads;
    return inner(var);
  };
  Table table(std::move(readers));

  EXPECT_EQ(table.LookupDefault("FAST_SCALE", false), (State{true, Source::kEnv}));
  EXPECT_EQ(table.LookupDefault("FAST_SCALE", false), (State{true, Source::kEnv}));
  EXPECT_EQ(table.LookupDefault("GPU_PIPELINE_RGB_INPUT", false), (State{false, Source::kDefault}));
  // A later reader passing another default gets the first answer.
  EXPECT_EQ(table.LookupDefault("GPU_PIPELINE_RGB_INPUT", true), (State{false, Source::kDefault}));

  EXPECT_EQ(env_reads.load(), 2);
  EXPECT_EQ(SwitchLines(), (std::vector<std::string>{
                               "[SWITCH] FAST_SCALE=on source=env",
                               "[SWITCH] GPU_PIPELINE_RGB_INPUT=off source=default",
                           }));
}

TEST_F(TableTest, ConcurrentFirstLookupsAgreeAndLogOnce) {
  std::atomic<int> env_reads = 0;
  Table table(Readers{[&env_reads](const std::string&) -> std::optional<std::string> {
                        ++env_reads;
                        return "off";
                      },
                      nullptr});
  constexpr int kThreads = 8;
  std::atomic<int> off = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&table, &off, i] {
        // Half of them pass the other default: the env decides anyway.
        if (!table.LookupDefault("GPU_PIPELINE", i % 2 == 0).enabled) ++off;
      });
    }
  }
  EXPECT_EQ(off.load(), kThreads);
  EXPECT_EQ(env_reads.load(), 1);
  EXPECT_EQ(SwitchLines(), (std::vector<std::string>{"[SWITCH] GPU_PIPELINE=off source=env"}));
}

TEST_F(TableTest, GPUPipelineFlagsReadInOrderAndAddUp) {
  std::vector<std::string> reads;
  Table table(Readers{[&reads](const std::string& var) -> std::optional<std::string> {
                        reads.push_back(var);
                        if (var == "QUORVANE_GPU_PIPELINE_PRIORITY") return "0";
                        if (var == "QUORVANE_GPU_PIPELINE_RGB_INPUT") return "1";
                        return std::nullopt;
                      },
                      nullptr});
  EXPECT_EQ(table.GPUPipelineFlags(),
            kFlagGPUPipelineRGBInput + kFlagMFTPresetProps + kFlagCaptureDisplayAwake);
  EXPECT_EQ(table.GPUPipelineFlags(), 8 + 1 + 2);
  EXPECT_EQ(reads, (std::vector<std::string>{
                       "QUORVANE_GPU_PIPELINE_PRIORITY",
                       "QUORVANE_GPU_PIPELINE_RGB_INPUT",
                       "QUORVANE_MFT_PRESET_PROPS",
                       "QUORVANE_CAPTURE_DISPLAY_AWAKE",
                   }));
  EXPECT_EQ(SwitchLines(), (std::vector<std::string>{
                               "[SWITCH] GPU_PIPELINE_PRIORITY=off source=env",
                               "[SWITCH] GPU_PIPELINE_RGB_INPUT=on source=env",
                               "[SWITCH] MFT_PRESET_PROPS=on source=default",
                               "[SWITCH] CAPTURE_DISPLAY_AWAKE=on source=default",
                           }));
}

TEST_F(TableTest, DefaultsOfTheProgramsSwitches) {
  Table table(Readers{});
  EXPECT_EQ(table.GPUPipelineFlags(), 4 + 1 + 2);  // RGB input is the one that is off
  EXPECT_TRUE(table.On(kGPUPipeline));
  EXPECT_TRUE(table.On(kFastScale));
  EXPECT_TRUE(table.On(kFastScaleBox));
  EXPECT_FALSE(table.On(kGPUPipelineRGBInput));
}

TEST_F(TableTest, ProcessTableReadsTheRealEnvironment) {
  // A name nobody sets: the process table resolves it from its default.
  constexpr std::string_view kName = "TEST_ONLY_SWITCH_UNSET_3F9C";
  EXPECT_EQ(LookupDefault(kName, true), (State{true, Source::kDefault}));
  EXPECT_EQ(LookupDefault(kName, false), (State{true, Source::kDefault}));
  EXPECT_EQ(SwitchLines(),
            (std::vector<std::string>{"[SWITCH] TEST_ONLY_SWITCH_UNSET_3F9C=on source=default"}));
}

}  // namespace
}  // namespace qv::killswitch
