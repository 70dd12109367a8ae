#include "rtc/ice/local_addresses.h"

#include <gtest/gtest.h>

namespace qv::rtc::ice {
namespace {

std::vector<std::string> Ips(const std::vector<InterfaceAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ip);
  return out;
}

TEST(AdmitAddressesTest, AppliesLoopbackRuleAndBothFilters) {
  const std::vector<InterfaceAddress> host = {
      {"lo", "127.0.0.1", true, true},
      {"lo", "::1", true, true},
      {"eth0", "198.18.0.2", true, false},
      {"eth0", "fe80::1", true, false},
      {"eth0", "2001:db8::2", true, false},
      {"tun0", "100.64.0.9", true, false},
      {"down0", "198.18.1.2", false, false},
      {"odd", "127.0.0.5", true, false},    // loopback range on a plain interface
      {"eth1", "198.18.0.2", true, false},  // the same address twice
  };
  const auto no_tun = [](std::string_view name) { return name != "tun0"; };
  const auto no_v6 = [](const std::string& ip) { return ip.find(':') == std::string::npos; };
  const struct {
    const char* name;
    bool allow_loopback;
    std::function<bool(std::string_view)> interfaces;
    std::function<bool(const std::string&)> addresses;
    std::vector<std::string> want;
  } kCases[] = {
      {"defaults", false, nullptr, nullptr, {"198.18.0.2", "2001:db8::2", "100.64.0.9"}},
      {"loopback allowed",
       true,
       nullptr,
       nullptr,
       {"127.0.0.1", "::1", "198.18.0.2", "2001:db8::2", "100.64.0.9", "127.0.0.5"}},
      {"interface filter", false, no_tun, nullptr, {"198.18.0.2", "2001:db8::2"}},
      {"address filter", false, nullptr, no_v6, {"198.18.0.2", "100.64.0.9"}},
      {"both", false, no_tun, no_v6, {"198.18.0.2"}},
      {"refuse all", true, [](std::string_view) { return false; }, nullptr, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.allow_loopback = c.allow_loopback;
    s.interface_filter = c.interfaces;
    s.address_filter = c.addresses;
    EXPECT_EQ(Ips(AdmitAddresses(host, s)), c.want);
  }
}

TEST(AdmitAddressesTest, HostListHasLoopback) {
  auto list = ListInterfaceAddresses();
  ASSERT_TRUE(list.has_value());
  bool saw_lo = false;
  for (const auto& a : *list) saw_lo |= (a.ip == "127.0.0.1" && a.loopback);
  EXPECT_TRUE(saw_lo);
}

}  // namespace
}  // namespace qv::rtc::ice
