#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/buildinfo/buildinfo.h"
#include "foundation/buildinfo/update.h"
#include "foundation/buildinfo/url.h"

namespace qv::buildinfo {
namespace {

TEST(OriginFromWebSocketTest, DerivesTheWebOriginOfTheSignalingEndpoint) {
  const struct {
    const char* name;
    const char* url;
    std::optional<std::string> want;  // nullopt: fails with want_err
    const Error* want_err;
  } kCases[] = {
      {"wss", "wss://relay.example.com/ws", "https://relay.example.com", nullptr},
      {"ws", "ws://relay.example.com/ws", "http://relay.example.com", nullptr},
      {"port kept", "wss://relay.example.com:8443/ws", "https://relay.example.com:8443", nullptr},
      {"default port kept as written", "wss://h:443/ws", "https://h:443", nullptr},
      {"scheme case folded, host kept", "WSS://Relay.Example.COM/ws", "https://Relay.Example.COM",
       nullptr},
      {"IPv6 literal", "ws://[::1]:8080/ws", "http://[::1]:8080", nullptr},
      {"trailing slash", "wss://h/ws/", std::nullopt, &ErrUnexpectedBackendPath()},
      {"query", "wss://h/ws?token=1", std::nullopt, &ErrUnexpectedBackendPath()},
      {"empty query", "wss://h/ws?", std::nullopt, &ErrUnexpectedBackendPath()},
      {"fragment", "wss://h/ws#x", std::nullopt, &ErrUnexpectedBackendPath()},
      {"other path", "wss://h/socket", std::nullopt, &ErrUnexpectedBackendPath()},
      {"no path", "wss://h", std::nullopt, &ErrUnexpectedBackendPath()},
      {"path case", "wss://h/WS", std::nullopt, &ErrUnexpectedBackendPath()},
      {"escaped path", "wss://h/%77s", std::nullopt, &ErrUnexpectedBackendPath()},
      {"dot segments", "wss://h/x/../ws", std::nullopt, &ErrUnexpectedBackendPath()},
      {"https scheme", "https://h/ws", std::nullopt, &ErrUnsupportedBackendScheme()},
      {"http scheme", "http://h/ws", std::nullopt, &ErrUnsupportedBackendScheme()},
      {"no scheme", "//h/ws", std::nullopt, &ErrUnsupportedBackendScheme()},
      {"user information", "wss://user@h/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"password only", "wss://:secret@h/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"empty user information", "wss://@h/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"no host", "wss:///ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"relative", "h/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"empty", "", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"port not a number", "wss://h:https/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"blank in host", "wss://h h/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"control character", "wss://h/ws\n", std::nullopt, &ErrInvalidBackendEndpoint()},
      {"escaped ASCII in host", "wss://h%2Fevil/ws", std::nullopt, &ErrInvalidBackendEndpoint()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = OriginFromWebSocket(c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().SameAs(*c.want_err)) << got.error().Text();
    }
  }
}

TEST(OriginFromWebSocketTest, ErrorTexts) {
  EXPECT_EQ(ErrInvalidBackendEndpoint().Text(), "invalid backend endpoint");
  EXPECT_EQ(ErrUnsupportedBackendScheme().Text(), "unsupported backend scheme");
  EXPECT_EQ(ErrUnexpectedBackendPath().Text(), "unexpected backend path");
}

TEST(ParseURLTest, SplitsWithoutNormalising) {
  const struct {
    const char* name;
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
    bool has_user;
  } kCases[] = {
      {"plain", "https://h/a/b", true, "https", "h", "/a/b", false},
      {"IPv4 shorthand stays as written", "http://1.2.3/x", true, "http", "1.2.3", "/x", false},
      {"leading zeros of a port stay", "http://h:0080/x", true, "http", "h:0080", "/x", false},
      {"empty port", "http://h:/x", true, "http", "h:", "/x", false},
      {"escapes stay in the path", "http://h/a%2Fb", true, "http", "h", "/a%2Fb", false},
      {"user taken from the last @", "http://a@b@h/x", true, "http", "h", "/x", true},
      {"international host escaped", "http://b%C3%BCcher.example/", true, "http",
       "b\xC3\xBC"
       "cher.example",
       "/", false},
      {"bad escape in path", "http://h/%zz", false, "", "", "", false},
      {"bad escape in fragment", "http://h/#%4", false, "", "", "", false},
      {"unclosed IPv6 literal", "http://[::1/x", false, "", "", "", false},
      {"port after IPv6 literal", "http://[::1]x/", false, "", "", "", false},
      {"missing scheme name", "://h/x", false, "", "", "", false},
      {"backslash in host", "http://h\\x/", false, "", "", "", false},
      {"delete character", "http://h/\x7f", false, "", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseURL(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Text().starts_with("invalid URL: ")) << got.error().Text();
      continue;
    }
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->has_user, c.has_user);
  }
}

TEST(ParseURLTest, QueryAndFragmentMarks) {
  auto lone = ParseURL("http://h/x?#");
  ASSERT_TRUE(lone.has_value());
  EXPECT_TRUE(lone->force_query);
  EXPECT_TRUE(lone->has_fragment);
  EXPECT_EQ(lone->raw_query, "");
  EXPECT_TRUE(lone->HasQueryOrFragment());

  auto full = ParseURL("http://h/x?a=1&b#frag");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->raw_query, "a=1&b");
  EXPECT_EQ(full->fragment, "frag");
  EXPECT_EQ(full->path, "/x");

  auto none = ParseURL("http://h/x");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->HasQueryOrFragment());

  auto opaque = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->host, "");
}

TEST(ArtifactSpecTest, PlatformTables) {
  auto darwin = SpecForPlatform("darwin", "windows-x64");
  ASSERT_TRUE(darwin.has_value());
  EXPECT_EQ(darwin->id, "macos-universal");
  EXPECT_EQ(darwin->kind, "portable-host");
  EXPECT_EQ(darwin->platform, "darwin");
  EXPECT_EQ(darwin->arch, "universal");
  EXPECT_EQ(darwin->file_name, "Zelmiranth-mac.dmg");

  auto windows = SpecForPlatform("windows", "windows-x64");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->id, "windows-x64");
  EXPECT_EQ(windows->kind, "portable-host");
  EXPECT_EQ(windows->arch, "amd64");
  EXPECT_EQ(windows->file_name, "Zelmiranth.exe");

  auto legacy = SpecForPlatform("windows", "windows-x64-legacy");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->id, "windows-x64-legacy");
  EXPECT_EQ(legacy->kind, "portable-host-legacy");
  EXPECT_EQ(legacy->file_name, "Zelmiranth-legacy.exe");

  // The Windows table is keyed by the artifact id, the platform table by the
  // platform: neither answers for the other's keys, and Linux has no row.
  EXPECT_FALSE(SpecForPlatform("windows", "macos-universal").has_value());
  EXPECT_FALSE(SpecForPlatform("windows-x64", "windows-x64").has_value());
  EXPECT_FALSE(SpecForPlatform("linux", "windows-x64").has_value());
  EXPECT_FALSE(SpecForPlatform("linux").has_value());
  EXPECT_TRUE(SpecForPlatform("windows").has_value());
}

TEST(ArtifactSpecTest, OfficialDownloadPathNeedsAWellFormedBuildID) {
  const ArtifactSpec spec = *SpecForPlatform("darwin");
  EXPECT_EQ(OfficialDownloadPath("20261212T080000Z", spec),
            "/api/downloads/file/macos-universal/20261212T080000Z");
  EXPECT_FALSE(OfficialDownloadPath("dev", spec).has_value());
  EXPECT_FALSE(OfficialDownloadPath("", spec).has_value());
  EXPECT_FALSE(OfficialDownloadPath("20261212T080000Z/../x", spec).has_value());
}

TEST(ValidateOfficialDownloadURLTest, OnlyTheExactOfficialURL) {
  const char* kSignaling = "wss://relay.example.com/ws";
  const char* kBuild = "20261212T080000Z";
  const char* kURL =
      "https://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z";
  const struct {
    const char* name;
    const char* signaling;
    const char* build;
    const char* url;
    const char* platform;
    bool want;
  } kCases[] = {
      {"official", kSignaling, kBuild, kURL, "darwin", true},
      {"plain-http origin", "ws://relay.example.com:8080/ws", kBuild,
       "http://relay.example.com:8080/api/downloads/file/macos-universal/20261212T080000Z",
       "darwin", true},
      {"query", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z?x=1",
       "darwin", false},
      {"empty query", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z?", "darwin",
       false},
      {"fragment", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z#x", "darwin",
       false},
      {"same host, other scheme", kSignaling, kBuild,
       "http://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z", "darwin",
       false},
      {"same host, other port", kSignaling, kBuild,
       "https://relay.example.com:444/api/downloads/file/macos-universal/20261212T080000Z",
       "darwin", false},
      {"other host", kSignaling, kBuild,
       "https://evil.example.com/api/downloads/file/macos-universal/20261212T080000Z", "darwin",
       false},
      {"path of another build", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/macos-universal/20261212T080001Z", "darwin",
       false},
      {"path of another artifact", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/windows-x64/20261212T080000Z", "darwin",
       false},
      {"escaped path", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/macos-universal%2F20261212T080000Z", "darwin",
       false},
      {"user information", kSignaling, kBuild,
       "https://u@relay.example.com/api/downloads/file/macos-universal/20261212T080000Z", "darwin",
       false},
      {"ftp", kSignaling, kBuild,
       "ftp://relay.example.com/api/downloads/file/macos-universal/20261212T080000Z", "darwin",
       false},
      {"malformed build id", kSignaling, "dev",
       "https://relay.example.com/api/downloads/file/macos-universal/dev", "darwin", false},
      {"unusable signaling URL", "https://relay.example.com/ws", kBuild, kURL, "darwin", false},
      {"platform without artifact", kSignaling, kBuild, kURL, "linux", false},
      {"windows artifact", kSignaling, kBuild,
       "https://relay.example.com/api/downloads/file/windows-x64/20261212T080000Z", "windows",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateOfficialDownloadURLForPlatform(c.signaling, c.build, c.url, c.platform),
              c.want);
  }
}

}  // namespace
}  // namespace qv::buildinfo
