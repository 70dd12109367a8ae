#include "identity/enroll/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/scoped_temp_dir.h"

namespace qv::enroll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for xdg-open that records the arguments it was given.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = ScopedTempDir::Create(fs::temp_directory_path());
    ASSERT_TRUE(tmp.has_value());
    tmp_.emplace(std::move(*tmp));
    recorder_ = Script("recorder",
                       "printf '%s' \"$#\" > \"$(dirname \"$0\")/argc\"\n"
                       "printf '%s' \"$1\" > \"$(dirname \"$0\")/arg1\"\n");
  }

  fs::path Script(const std::string& name, const std::string& body) {
    const fs::path p = tmp_->path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0700);
    return p;
  }

  std::string Read(const std::string& name) {
    std::ifstream in(tmp_->path() / name);
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<ScopedTempDir> tmp_;
  fs::path recorder_;
};

TEST_F(OpenerTest, PassesTheURLAsOneArgumentWithoutAShell) {
  const std::string url = "https://app.example/enroll/E1?s=$(touch%20pwned)&x=`id`;rm'\"|a";
  auto opened = OpenURLWith(recorder_.native(), url);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Read("argc"), "1");
  EXPECT_EQ(Read("arg1"), url);
  EXPECT_FALSE(fs::exists(tmp_->path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerTest, LeadingArgumentsComeBeforeTheURL) {
  const fs::path two =
      Script("two", "printf '%s|%s|%s' \"$#\" \"$1\" \"$2\" > \"$(dirname \"$0\")/args\"\n");
  const std::string url = "https://app.example/enroll/E1?s=a b";
  EXPECT_FALSE(OpenURLWith(two.native(), url, 5s, {"open"}).has_value());  // a blank
  const std::string ok = "https://app.example/enroll/E1?s=x;y";
  auto opened = OpenURLWith(two.native(), ok, 5s, {"open"});
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(Read("args"), "2|open|" + ok);
}

TEST_F(OpenerTest, OnlyWebLinksAreOpened) {
  for (std::string url :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "-h", "https://host/a b",
        "https://host/\n", "http:host/x", "data:text/html,x", "https:///nohost", ""}) {
    SCOPED_TRACE(url);
    auto opened = OpenURLWith(recorder_.native(), url);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), "enroll: only http and https links are opened");
  }
  EXPECT_EQ(Read("argc"), "<none>");  // never ran
  EXPECT_TRUE(OpenURLWith(recorder_.native(), "HTTP://host:8080/x").has_value());
}

TEST_F(OpenerTest, FailuresOfTheOpenerAreReported) {
  const fs::path failing = Script("failing", "exit 3\n");
  auto failed = OpenURLWith(failing.native(), "https://host/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "enroll: " + failing.native() + " exited with status 3");

  auto missing = OpenURLWith((tmp_->path() / "missing").native(), "https://host/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("enroll: start ")) << missing.error().Text();

  auto relative = OpenURLWith("xdg-open", "https://host/x");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Text(), "enroll: browser opener \"xdg-open\" is not an absolute path");
}

TEST_F(OpenerTest, AnOpenerThatKeepsRunningDoesNotHoldTheCaller) {
  const fs::path slow = Script("slow", "exec sleep 2\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenURLWith(slow.native(), "https://host/x", 100ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace qv::enroll
