// The X11 permissions against private Xvfb servers.
#include "platform/permissions/x11_permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/capture/testing/xvfb_rig.h"

namespace qv::platform {
namespace {

TEST(X11PermissionsTest, GrantsFollowWhatTheDisplayOffers) {
  const struct {
    const char* name;
    std::vector<std::string> xvfb_args;
    PermissionState want;
  } kCases[] = {
      {"full server", {}, {.screen_capture = true, .accessibility = true}},
      {"no XTEST", {"-extension", "XTEST"}, {.screen_capture = true, .accessibility = false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = xvfb::XvfbServer::Start(64, 48, std::chrono::seconds(60), c.xvfb_args);
    ASSERT_TRUE(server) << server.error().Text();
    auto permissions = NewX11Permissions((*server)->display_name());
    const PermissionState got = permissions->Read();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.AllGranted(), c.want.AllGranted());
    // The server goes away: the read neither hangs nor takes the process
    // down, and a gone display revokes nothing it had granted or grants
    // what it had refused.
    (*server)->Kill();
    EXPECT_EQ(permissions->Read(), c.want);
  }
}

TEST(X11PermissionsTest, ADisplayNeverReachedRefusesNothing) {
  // A display number no server listens on.
  EXPECT_TRUE(NewX11Permissions(":64999")->Read().AllGranted());
}

TEST(PermissionStateTest, AllGrantedNeedsBothAndNoRelaunch) {
  const struct {
    PermissionState state;
    bool want;
  } kCases[] = {
      {{.screen_capture = true, .accessibility = true, .relaunch_needed = false}, true},
      {{.screen_capture = true, .accessibility = true, .relaunch_needed = true}, false},
      {{.screen_capture = false, .accessibility = true, .relaunch_needed = false}, false},
      {{.screen_capture = true, .accessibility = false, .relaunch_needed = false}, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.state.AllGranted(), c.want)
        << c.state.screen_capture << c.state.accessibility << c.state.relaunch_needed;
  }
}

}  // namespace
}  // namespace qv::platform
