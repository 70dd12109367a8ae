#include "hostui/desktopinstall/modes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qv::desktopinstall {
namespace {

// What a start writes to standard error, caught in memory.
class ErrCapture {
 public:
  ErrCapture() : file_(open_memstream(&buf_, &size_)) {}
  ~ErrCapture() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

std::string TokenOf(std::size_t size, char fill = 'x') {
  return "qvrj" + std::string(size - 4, fill);
}

TEST(InstallerModesTest, ParsesAndDispatches) {
  const std::string kNotAlone = "installer modes require exactly one fixed argument";
  const std::string kUnsupported = "unsupported installer argument";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<Mode> mode;  // nullopt: refused with `error`
    std::string error;
  } kCases[] = {
      {"no arguments", {}, Mode::kNone, ""},
      {"autostart", {"--autostart"}, Mode::kNone, ""},
      {"unrelated pair", {"--autostart", "--verbose"}, Mode::kNone, ""},
      {"install", {"--quorvane-install-elevated"}, Mode::kInstallElevated, ""},
      {"uninstall", {"--quorvane-uninstall-elevated"}, Mode::kUninstallElevated, ""},
      {"cleanup", {"--quorvane-uninstall-cleanup"}, Mode::kUninstallCleanup, ""},
      {"upgrade", {"--quorvane-upgrade-elevated"}, Mode::kUpgradeElevated, ""},
      {"msi apply alone", {"--quorvane-msi-apply"}, Mode::kMSIApply, ""},
      {"msi uninstall", {"--quorvane-msi-uninstall"}, Mode::kMSIUninstall, ""},
      {"msi apply, shortest token", {"--quorvane-msi-apply", "qvrj"}, Mode::kMSIApply, ""},
      {"msi apply, 1024-byte token",
       {"--quorvane-msi-apply", TokenOf(1024, '~')},
       Mode::kMSIApply,
       ""},
      {"msi apply, 1025-byte token",
       {"--quorvane-msi-apply", TokenOf(1025)},
       std::nullopt,
       kNotAlone},
      {"msi apply, token with a space",
       {"--quorvane-msi-apply", "qvrj ab"},
       std::nullopt,
       kNotAlone},
      {"msi apply, token of another prefix",
       {"--quorvane-msi-apply", "qvrkabcd"},
       std::nullopt,
       kNotAlone},
      {"msi apply, token then more",
       {"--quorvane-msi-apply", "qvrjabcd", "x"},
       std::nullopt,
       kNotAlone},
      {"token first", {"qvrjabcd", "--quorvane-msi-apply"}, std::nullopt, kNotAlone},
      {"mode beside autostart",
       {"--autostart", "--quorvane-install-elevated"},
       std::nullopt,
       kNotAlone},
      {"mode twice",
       {"--quorvane-msi-uninstall", "--quorvane-msi-uninstall"},
       std::nullopt,
       kNotAlone},
      {"family prefix alone", {"--quorvane-upgrade"}, std::nullopt, kUnsupported},
      {"family prefix extended", {"--quorvane-install-elevatedx"}, std::nullopt, kUnsupported},
      {"msi family", {"--quorvane-msi"}, std::nullopt, kUnsupported},
      {"family after unrelated",
       {"--autostart", "--quorvane-uninstall-now"},
       std::nullopt,
       kUnsupported},
      // The first argument of the family decides which refusal is given.
      {"prefix before mode",
       {"--quorvane-msix", "--quorvane-msi-apply"},
       std::nullopt,
       kUnsupported},
      {"other product flag", {"--quorvane-h264-encoder-child"}, Mode::kNone, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMode(c.args);
    ErrCapture err;
    const DispatchResult d = Dispatch(c.args, err.file());
    if (!c.mode) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(d.handled);
      EXPECT_EQ(d.status, 2);
      EXPECT_EQ(err.Text(), "Quorvane: " + c.error + "\n");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, *c.mode);
    if (*c.mode == Mode::kNone) {
      EXPECT_FALSE(d.handled);
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_TRUE(d.handled);
      EXPECT_EQ(d.status, 1);
      EXPECT_EQ(err.Text(), "Quorvane installed mode is only supported on Windows\n");
    }
  }
}

TEST(InstallerModesTest, JoinTokenBounds) {
  const struct {
    const char* name;
    std::string token;
    bool valid;
  } kCases[] = {
      {"three bytes", "qvr", false},
      {"prefix only", "qvrj", true},
      {"1024 bytes", TokenOf(1024), true},
      {"1025 bytes", TokenOf(1025), false},
      {"tab", "qvrj\tx", false},
      {"DEL", "qvrj\x7f", false},
      {"bang and tilde", "qvrj!~", true},
      {"upper-case prefix", "QVRJabc", false},
      {"non-ASCII", "qvrj\xc3\xa9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidJoinToken(c.token), c.valid);
  }
}

}  // namespace
}  // namespace qv::desktopinstall
