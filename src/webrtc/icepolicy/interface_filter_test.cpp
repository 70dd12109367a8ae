#include "webrtc/icepolicy/interface_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::webrtc::icepolicy {
namespace {

IP Ip(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP{});
}

InterfaceInfo Iface(std::string name, std::vector<std::string_view> addrs,
                    std::string description = "") {
  InterfaceInfo i;
  i.name = std::move(name);
  i.description = std::move(description);
  i.up = true;
  for (auto a : addrs) i.addrs.push_back(ParseIP(a));
  return i;
}

DefaultRouteIPs V4(IP ip) {
  DefaultRouteIPs d;
  d.v4 = ip;
  return d;
}

TEST(InterfaceFilterTest, ExcludesNamesByPrefix) {
  const struct {
    std::string_view name;
    bool excluded;
  } kCases[] = {
      {"Tailscale0", true},
      {"tailscale0", true},
      {"ZeroTier One", true},
      {"zt3jn5ez", true},
      {"WireGuard Tunnel", true},
      {"wg0", true},
      {"VirtualBox Host-Only Network", true},
      {"VMware Network Adapter VMnet8", true},
      {"DockerNAT", true},
      {"docker0", true},
      {"veth1a2b3c", true},
      {"br-1a2b", true},
      {"virbr0", true},
      {"utun3", true},
      {"Teredo Tunneling Pseudo-Interface", true},
      {"  wg1  ", true},  // trimmed first
      {"vEthernet (WSL)", true},
      {"vEthernet (Default Switch)", true},
      {"vEthernet (External)", false},
      {"vethernet", false},  // nine characters: the Hyper-V rule, which keeps it
      {"en0", false},
      {"eth0", false},
      {"wlan0", false},
      {"tun0", false},
      {"bridge0", false},
      {"br0", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InterfaceNameExcluded(c.name), c.excluded);
  }
}

TEST(InterfaceFilterTest, ExcludesDescriptionsByPrefix) {
  const struct {
    std::string_view description;
    bool excluded;
  } kCases[] = {
      {"VirtualBox Host-Only Ethernet Adapter", true},
      {"VMware Virtual Ethernet Adapter for VMnet1", true},
      {"Npcap Loopback Adapter", true},
      {"Microsoft KM-TEST Loopback Adapter", true},
      {"Microsoft Loopback Adapter", true},
      {" Bluetooth Device (Personal Area Network) #2", true},
      {"Intel(R) Ethernet Connection", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(InterfaceDescriptionExcluded(c.description), c.excluded);
  }
}

TEST(InterfaceFilterTest, ExcludesEveryRangeAtItsEdges) {
  const struct {
    std::string_view ip;
    bool excluded;
  } kCases[] = {
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"169.253.255.255", false},
      {"169.254.0.1", true},
      {"169.254.255.255", true},
      {"169.255.0.0", false},
      {"::ffff:100.64.1.1", true},  // IPv4-mapped: the IPv4 ranges
      {"::ffff:169.254.1.1", true},
      {"::ffff:198.18.0.1", false},
      {"fd7a:115c:a1e0::1", true},
      {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
      {"fd7a:115c:a1e1::1", false},
      {"fd7a:115c:a1df:ffff::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"2001::1", true},  // Teredo
      {"2001:0:ffff:ffff::1", true},
      {"2001:1::1", false},
      {"2001:db8::1", false},
      {"198.18.0.1", false},
      {"192.168.1.5", false},
      {"10.0.0.1", false},
      {"::1", false},  // loopback is the stack's business, not a range
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IPExcluded(Ip(c.ip)), c.excluded);
  }
  EXPECT_TRUE(IPExcluded(std::nullopt));
}

TEST(InterfaceFilterTest, RecognisesTeredo) {
  EXPECT_TRUE(IsTeredoIP(Ip("2001:0:4136:e378:8000:63bf:3fff:fdd2")));
  EXPECT_FALSE(IsTeredoIP(Ip("2001:db8::1")));
  // An IPv4-mapped address is never Teredo, whatever its bytes.
  EXPECT_FALSE(IsTeredoIP(Ip("::ffff:32.1.0.0")));
  EXPECT_FALSE(IsTeredoIP(Ip("32.1.0.0")));
}

TEST(InterfaceFilterTest, ARangeThatDoesNotParseNamesItself) {
  auto bad = ParseExcludedNets({"100.64.0.0/10", "10.0.0.0/33"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "webrtc: invalid excluded ICE CIDR 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33");
  EXPECT_FALSE(ParseExcludedNets({"fe80::/x"}).has_value());
  EXPECT_FALSE(ParseExcludedNets({"fe80::"}).has_value());
  EXPECT_TRUE(ParseExcludedNets({"2001:0::/32", "0.0.0.0/0"}).has_value());
}

TEST(InterfaceFilterTest, OrdinaryInterfaceReportsItsExcludedAddresses) {
  auto plan = PlanICEInterfaceFilter({Iface("en0", {"192.168.1.5", "fe80::1"})}, {});
  EXPECT_TRUE(plan.apply);
  EXPECT_EQ(plan.viable_host_interfaces, 1);
  EXPECT_EQ(plan.excluded_summary, "en0: fe80::1");
  EXPECT_TRUE(plan.AdmitsInterface("en0"));
  EXPECT_TRUE(plan.AdmitsIP(Ip("192.168.1.5")));
  EXPECT_FALSE(plan.AdmitsIP(Ip("fe80::1")));
}

TEST(InterfaceFilterTest, DefaultRouteThroughAnOverlayIsAdmitted) {
  const std::vector<InterfaceInfo> ifaces = {
      Iface("tailscale0", {"100.64.0.7", "fd7a:115c:a1e0::7", "198.18.9.1"}),
      Iface("docker0", {"172.17.0.1"}),
  };
  auto plan = PlanICEInterfaceFilter(ifaces, V4(Ip("100.64.0.7")));
  EXPECT_TRUE(plan.apply);
  EXPECT_EQ(plan.viable_host_interfaces, 1);  // only through the allowed default
  EXPECT_THAT(plan.allowed_default_ips, testing::ElementsAre(Ip("100.64.0.7")));
  EXPECT_THAT(plan.allowed_default_interfaces, testing::ElementsAre("tailscale0"));
  EXPECT_THAT(plan.blocked_non_default_ips,
              testing::ElementsAre(Ip("fd7a:115c:a1e0::7"), Ip("198.18.9.1")));
  EXPECT_TRUE(plan.AdmitsInterface("tailscale0"));
  EXPECT_TRUE(plan.AdmitsInterface("TAILSCALE0"));
  EXPECT_FALSE(plan.AdmitsInterface("docker0"));
  EXPECT_TRUE(plan.AdmitsIP(Ip("100.64.0.7")));
  EXPECT_FALSE(plan.AdmitsIP(Ip("198.18.9.1")));
  EXPECT_FALSE(plan.AdmitsIP(Ip("100.64.0.8")));
  EXPECT_EQ(plan.excluded_summary,
            "tailscale0 [100.64.0.7, fd7a:115c:a1e0::7, 198.18.9.1]; docker0 [172.17.0.1]");
}

TEST(InterfaceFilterTest, DefaultRouteInAnExcludedRangeOnAnOrdinaryInterface) {
  // A carrier-grade NAT address handed out on the real uplink.
  auto plan =
      PlanICEInterfaceFilter({Iface("eth0", {"100.70.1.2", "169.254.3.3"})}, V4(Ip("100.70.1.2")));
  EXPECT_TRUE(plan.apply);
  EXPECT_THAT(plan.allowed_default_ips, testing::ElementsAre(Ip("100.70.1.2")));
  EXPECT_THAT(plan.allowed_default_interfaces, testing::ElementsAre("eth0"));
  EXPECT_TRUE(plan.blocked_non_default_ips.empty());  // ordinary: nothing blocked
  EXPECT_TRUE(plan.AdmitsIP(Ip("100.70.1.2")));
  EXPECT_FALSE(plan.AdmitsIP(Ip("169.254.3.3")));
  EXPECT_EQ(plan.excluded_summary, "eth0: 169.254.3.3");
}

TEST(InterfaceFilterTest, OnlyExcludedInterfacesAndNoRouteRunsWithoutFilters) {
  InterfaceInfo lo = Iface("lo", {"127.0.0.1", "::1"});
  lo.loopback = true;
  InterfaceInfo down = Iface("eth1", {"192.168.7.7"});
  down.up = false;
  auto plan =
      PlanICEInterfaceFilter({lo, down, Iface("utun3", {}), Iface("wg0", {"10.8.0.2"})}, {});
  EXPECT_FALSE(plan.apply);
  EXPECT_EQ(plan.viable_host_interfaces, 0);
  EXPECT_EQ(plan.excluded_summary, "utun3; wg0 [10.8.0.2]");
  EXPECT_FALSE(PlanICEInterfaceFilter({lo}, {}).apply);
  EXPECT_EQ(PlanICEInterfaceFilter({lo}, {}).excluded_summary, "");
}

TEST(InterfaceFilterTest, TeredoDefaultRouteIsNotADefaultAddress) {
  const DefaultRouteIPs d{.v4 = std::nullopt, .v6 = Ip("2001:0:4136:e378::1")};
  EXPECT_TRUE(d.Usable().empty());
  auto plan = PlanICEInterfaceFilter({Iface("Teredo", {"2001:0:4136:e378::1"})}, d);
  EXPECT_FALSE(plan.apply);
  EXPECT_TRUE(plan.allowed_default_ips.empty());
}

TEST(InterfaceFilterTest, DescriptionExclusionAndLabels) {
  const std::vector<InterfaceInfo> ifaces = {
      Iface("Ethernet 3", {"192.168.56.1"}, " VirtualBox Host-Only Ethernet Adapter "),
      Iface("Ethernet", {"192.168.1.20", "169.254.9.9"}, "ethernet"),
      Iface("Wi-Fi", {"192.168.1.21", "169.254.8.8"}, "Intel Wireless"),
  };
  auto plan = PlanICEInterfaceFilter(ifaces, {});
  EXPECT_THAT(plan.excluded_by_description, testing::ElementsAre("Ethernet 3"));
  EXPECT_EQ(plan.viable_host_interfaces, 2);
  EXPECT_FALSE(plan.AdmitsInterface("ethernet 3"));
  EXPECT_TRUE(plan.AdmitsInterface("Ethernet"));
  // The description only labels when it says something the name does not.
  EXPECT_EQ(plan.excluded_summary,
            "Ethernet 3 (VirtualBox Host-Only Ethernet Adapter) [192.168.56.1]; "
            "Ethernet: 169.254.9.9; Wi-Fi (Intel Wireless): 169.254.8.8");
}

TEST(InterfaceFilterTest, DefaultAddressOnAVirtualAdapterComesWithItsInterface) {
  // docker-named bridge carrying the default route (a container's view).
  auto plan = PlanICEInterfaceFilter(
      {Iface("docker0", {"172.17.0.2", "172.17.0.3"}), Iface("eth0", {"192.168.1.9"})},
      V4(Ip("172.17.0.2")));
  EXPECT_EQ(plan.viable_host_interfaces, 2);
  EXPECT_TRUE(plan.AdmitsInterface("docker0"));
  EXPECT_TRUE(plan.AdmitsIP(Ip("172.17.0.2")));
  EXPECT_FALSE(plan.AdmitsIP(Ip("172.17.0.3")));
  EXPECT_TRUE(plan.AdmitsIP(Ip("192.168.1.9")));
  EXPECT_FALSE(plan.AdmitsIP(std::nullopt));
}

}  // namespace
}  // namespace qv::webrtc::icepolicy
