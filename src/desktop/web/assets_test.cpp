#include "desktop/web/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace qv::desktop::web {
namespace {

// The page's files as they stand in the source folder: everything a browser
// would load, so a new file left out of the embedded list fails here.
std::map<std::string, std::string> PageFilesOnDisk() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QV_DESKTOP_WEB_DIR)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".html" && ext != ".js" && ext != ".css") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return files;
}

TEST(AssetsTest, EveryPageFileIsEmbeddedWithItsBytesAndType) {
  const std::map<std::string, std::string_view> kMime = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
  };
  const auto files = PageFilesOnDisk();
  ASSERT_TRUE(files.contains("index.html"));
  ASSERT_TRUE(files.contains("app.js"));
  ASSERT_TRUE(files.contains("bridge.js"));
  ASSERT_TRUE(files.contains("style.css"));
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    auto asset = Find(name);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), content);
    EXPECT_EQ(asset->mime, kMime.at(std::filesystem::path(name).extension().string()));
  }
  const auto embedded = Paths();
  std::vector<std::string> paths(embedded.begin(), embedded.end());
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  std::ranges::sort(paths);
  EXPECT_EQ(paths, names);
}

TEST(AssetsTest, FindsOnlyTheEmbeddedNames) {
  const struct {
    std::string_view path;
    const char* want;  // nullptr: must not be found
  } kCases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"app.js", "app.js"},
      {"/style.css", "style.css"},
      {"../app.js", nullptr},
      {"/../index.html", nullptr},
      {"./app.js", nullptr},
      {"web/app.js", nullptr},
      {"//app.js", nullptr},
      {"app.js/", nullptr},
      {"app.js?v=1", nullptr},
      {"APP.JS", nullptr},
      {"..", nullptr},
      {"missing.js", nullptr},
      {std::string_view("app.js\0", 7), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    auto got = Find(c.path);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(got->bytes.data(), Find(c.want)->bytes.data());
    }
  }
}

}  // namespace
}  // namespace qv::desktop::web
