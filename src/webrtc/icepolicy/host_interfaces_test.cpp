// The filter against real interfaces: each case builds its links in a fresh
// network namespace (on a thread of its own, so the test process keeps its
// own network) with iproute2, and reads them back through the same calls the
// stack build makes. The kernel here has no "dummy" link type, so "ifb"
// links stand in for plain virtual links; bridges, tun devices and veth
// pairs are the real kinds.
#include "webrtc/icepolicy/host_interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "rtc/ice/local_addresses.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"

namespace qv::webrtc::icepolicy {
namespace {

using Admitted = std::set<std::pair<std::string, std::string>>;  // {ifname, ip}

struct Scenario {
  const char* name;
  std::vector<std::vector<std::string>> ip_commands;  // arguments of ip(8)
  Admitted admitted;
  bool filtered;                  // a filter was installed
  std::vector<std::string> logs;  // lines that must appear (substrings)
  std::string default_v4;         // empty: no default route
  std::string default_v6;
};

// Runs `body` in a new network namespace after `commands`, on its own thread.
void InNetworkNamespace(const std::vector<std::vector<std::string>>& commands,
                        const std::function<void()>& body) {
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed (the interface tests need root or "
                       "CAP_SYS_ADMIN): "
                    << std::strerror(errno);
      return;
    }
    for (const auto& args : commands) {
      auto run = test::RunTool("ip", args, std::chrono::seconds(10));
      ASSERT_TRUE(run.has_value()) << run.error().Text();
      ASSERT_TRUE(run->status.Ok()) << "ip " << testing::PrintToString(args) << ": " << run->err;
    }
    body();
  });
  t.join();
}

Admitted AdmittedBy(const Filters& f) {
  rtc::ice::Settings s;
  s.interface_filter = f.interface_filter;
  s.address_filter = f.address_filter;
  auto all = rtc::ice::ListInterfaceAddresses();
  EXPECT_TRUE(all.has_value());
  Admitted out;
  if (!all) return out;
  for (const auto& a : rtc::ice::AdmitAddresses(*all, s)) out.insert({a.ifname, a.ip});
  return out;
}

using Cmd = std::vector<std::string>;

TEST(HostInterfacesTest, FiltersRealInterfaces) {
  const Scenario kCases[] = {
      {
          .name = "default route on an ordinary link beside virtual ones",
          .ip_commands =
              {
                  Cmd{"link", "set", "lo", "up"},
                  Cmd{"link", "add", "en0", "type", "ifb"},
                  Cmd{"addr", "add", "198.18.0.2/24", "dev", "en0"},
                  Cmd{"addr", "add", "169.254.7.7/16", "dev", "en0"},
                  Cmd{"addr", "add", "100.64.3.3/10", "dev", "en0"},
                  Cmd{"addr", "add", "2001:db8:1::2/64", "dev", "en0", "nodad"},
                  Cmd{"addr", "add", "fd7a:115c:a1e0::2/64", "dev", "en0", "nodad"},
                  Cmd{"link", "set", "en0", "up"},
                  Cmd{"route", "add", "default", "dev", "en0", "src", "198.18.0.2"},
                  Cmd{"-6", "route", "add", "default", "dev", "en0", "src", "2001:db8:1::2"},
                  Cmd{"link", "add", "br-1a2b", "type", "bridge"},
                  Cmd{"addr", "add", "198.18.1.1/24", "dev", "br-1a2b"},
                  Cmd{"link", "set", "br-1a2b", "up"},
                  Cmd{"link", "add", "docker0", "type", "bridge"},
                  Cmd{"addr", "add", "172.17.0.1/16", "dev", "docker0"},
                  Cmd{"link", "set", "docker0", "up"},
                  Cmd{"tuntap", "add", "utun3", "mode", "tun"},
                  Cmd{"addr", "add", "198.18.2.1/24", "dev", "utun3"},
                  Cmd{"link", "set", "utun3", "up"},
                  Cmd{"tuntap", "add", "tun0", "mode", "tun"},
                  Cmd{"addr", "add", "198.18.3.1/24", "dev", "tun0"},
                  Cmd{"link", "set", "tun0", "up"},
                  Cmd{"link", "add", "wg0", "type", "ifb"},
                  Cmd{"addr", "add", "198.18.4.1/24", "dev", "wg0"},
                  Cmd{"link", "set", "wg0", "up"},
                  Cmd{"link", "add", "vethab12", "type", "veth", "peer", "name", "lan0"},
                  Cmd{"addr", "add", "198.18.5.1/24", "dev", "vethab12"},
                  Cmd{"addr", "add", "198.18.6.1/24", "dev", "lan0"},
                  Cmd{"link", "set", "vethab12", "up"},
                  Cmd{"link", "set", "lan0", "up"},
                  Cmd{"link", "add", "eth9", "type", "ifb"},  // down: never looked at
                  Cmd{"addr", "add", "198.18.7.1/24", "dev", "eth9"},
              },
          .admitted = {{"en0", "198.18.0.2"},
                       {"en0", "2001:db8:1::2"},
                       {"tun0", "198.18.3.1"},
                       {"lan0", "198.18.6.1"}},
          .filtered = true,
          .logs = {"[ICE] excluded interfaces: ", "en0: 169.254.7.7, 100.64.3.3, fd7a:115c:a1e0::2",
                   "br-1a2b [198.18.1.1", "docker0 [172.17.0.1", "utun3 [198.18.2.1]",
                   "wg0 [198.18.4.1", "vethab12 [198.18.5.1"},
          .default_v4 = "198.18.0.2",
          .default_v6 = "2001:db8:1::2",
      },
      {
          .name = "default route through a tailscale link",
          .ip_commands =
              {
                  Cmd{"link", "set", "lo", "up"},
                  Cmd{"link", "add", "tailscale0", "type", "ifb"},
                  Cmd{"addr", "add", "100.64.0.7/10", "dev", "tailscale0"},
                  Cmd{"addr", "add", "198.18.9.1/24", "dev", "tailscale0"},
                  Cmd{"link", "set", "tailscale0", "up"},
                  Cmd{"route", "add", "default", "dev", "tailscale0", "src", "100.64.0.7"},
                  Cmd{"link", "add", "docker0", "type", "bridge"},
                  Cmd{"addr", "add", "172.17.0.1/16", "dev", "docker0"},
                  Cmd{"link", "set", "docker0", "up"},
              },
          .admitted = {{"tailscale0", "100.64.0.7"}},
          .filtered = true,
          .logs = {"[ICE] admitting default-route source addresses: 100.64.0.7\n",
                   "[ICE] excluded interfaces: tailscale0 [100.64.0.7, 198.18.9.1",
                   "docker0 [172.17.0.1"},
          .default_v4 = "100.64.0.7",
          .default_v6 = "",
      },
      {
          .name = "only a wireguard link and no default route",
          .ip_commands =
              {
                  Cmd{"link", "set", "lo", "up"},
                  Cmd{"link", "add", "wg0", "type", "ifb"},
                  Cmd{"addr", "add", "10.8.0.2/24", "dev", "wg0"},
                  Cmd{"link", "set", "wg0", "up"},
              },
          // Without an eligible interface nothing is filtered.
          .admitted = {{"wg0", "10.8.0.2"}},
          .filtered = false,
          .logs = {"[ICE] interface filter disabled: no eligible host interfaces after "
                   "excluding overlay/virtual adapters (wg0 [10.8.0.2"},
          .default_v4 = "",
          .default_v6 = "",
      },
      {
          .name = "an IPv6 default route through Teredo",
          .ip_commands =
              {
                  Cmd{"link", "add", "en0", "type", "ifb"},
                  Cmd{"addr", "add", "2001:0:4136:e378::5/64", "dev", "en0", "nodad"},
                  Cmd{"link", "set", "en0", "up"},
                  Cmd{"-6", "route", "add", "default", "dev", "en0"},
              },
          .admitted = {{"en0", "2001:0:4136:e378::5"}},
          .filtered = false,
          .logs = {"[ICE] interface filter disabled: no eligible host interfaces after "
                   "excluding overlay/virtual adapters (en0: 2001:0:4136:e378::5"},
          .default_v4 = "",
          .default_v6 = "",
      },
      {
          .name = "only loopback",
          .ip_commands = {Cmd{"link", "set", "lo", "up"}},
          .admitted = {},
          .filtered = false,
          .logs = {"[ICE] interface filter disabled: no eligible host interfaces discovered"},
          .default_v4 = "",
          .default_v6 = "",
      },
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InNetworkNamespace(c.ip_commands, [&] {
      test::LogCapture log;
      const DefaultRouteIPs routes = DefaultRouteLocalIPs();
      EXPECT_EQ(routes.v4 ? routes.v4->String() : "", c.default_v4);
      EXPECT_EQ(routes.v6 ? routes.v6->String() : "", c.default_v6);
      const Filters f = ApplyICEInterfaceFilter();
      EXPECT_EQ(static_cast<bool>(f.interface_filter), c.filtered);
      EXPECT_EQ(static_cast<bool>(f.address_filter), c.filtered);
      EXPECT_EQ(AdmittedBy(f), c.admitted);
      for (const auto& want : c.logs) {
        EXPECT_THAT(log.Text(), testing::HasSubstr(want));
      }
    });
  }
}

TEST(HostInterfacesTest, TheProbeNeedsARoute) {
  InNetworkNamespace(
      {
          Cmd{"link", "add", "en0", "type", "ifb"},
          Cmd{"addr", "add", "198.18.0.2/24", "dev", "en0"},
          Cmd{"link", "set", "en0", "up"},
      },
      [] {
        // A connected route only: towards it the probe finds the address;
        // towards the documentation address there is no route at all.
        auto on_link = ProbeDefaultRouteLocalIP(*ParseIP("198.18.0.9"), 9);
        ASSERT_TRUE(on_link.has_value());
        EXPECT_EQ(on_link->String(), "198.18.0.2");
        EXPECT_FALSE(ProbeDefaultRouteLocalIP(*ParseIP("192.0.2.1"), 9).has_value());
        EXPECT_FALSE(ProbeDefaultRouteLocalIP(*ParseIP("2001:db8::1"), 9).has_value());
      });
}

TEST(HostInterfacesTest, SystemInterfacesKeepAddresslessLinks) {
  InNetworkNamespace(
      {
          Cmd{"tuntap", "add", "utun3", "mode", "tun"},
          Cmd{"link", "set", "utun3", "up"},
      },
      [] {
        auto ifaces = SystemICEInterfaces();
        auto it = std::find_if(ifaces.begin(), ifaces.end(),
                               [](const InterfaceInfo& i) { return i.name == "utun3"; });
        ASSERT_NE(it, ifaces.end());
        EXPECT_TRUE(it->up);
        EXPECT_FALSE(it->loopback);
        EXPECT_TRUE(it->addrs.empty());
        EXPECT_TRUE(it->description.empty());
        auto lo = std::find_if(ifaces.begin(), ifaces.end(),
                               [](const InterfaceInfo& i) { return i.name == "lo"; });
        ASSERT_NE(lo, ifaces.end());
        EXPECT_TRUE(lo->loopback);
      });
}

}  // namespace
}  // namespace qv::webrtc::icepolicy
