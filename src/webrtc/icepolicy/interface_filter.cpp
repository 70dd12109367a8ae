#include "webrtc/icepolicy/interface_filter.h"

#include <algorithm>
#include <cstdlib>

#include "core/format.h"
#include "core/log.h"
#include "core/strings.h"

namespace qv::webrtc::icepolicy {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Carrier-grade NAT, IPv4 link-local, the overlay network's IPv6 range,
// IPv6 link-local and Teredo.
const std::vector<IPNet>& ExcludedNets() {
  static const std::vector<IPNet> nets = [] {
    auto parsed = ParseExcludedNets(
        {"100.64.0.0/10", "169.254.0.0/16", "fd7a:115c:a1e0::/48", "fe80::/10", "2001:0::/32"});
    if (!parsed) {
      log::Print(parsed.error().Text());
      std::abort();
    }
    return *parsed;
  }();
  return nets;
}

bool Contains(const std::vector<IP>& list, const IP& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

bool ContainsFold(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return EqualFold(s, name); });
}

// Present and not loopback: the addresses the plan looks at.
std::vector<IP> Considered(const InterfaceInfo& iface) {
  std::vector<IP> out;
  for (const auto& a : iface.addrs) {
    if (a && !a->IsLoopback()) out.push_back(*a);
  }
  return out;
}

}  // namespace

std::vector<IP> DefaultRouteIPs::Usable() const {
  std::vector<IP> out;
  if (v4) out.push_back(*v4);
  if (v6 && !IsTeredoIP(*v6)) out.push_back(*v6);
  return out;
}

bool InterfaceNameExcluded(std::string_view name) {
  const std::string n = Lower(TrimSpace(name));
  // Windows names its Hyper-V switches "vEthernet (...)": only the WSL and
  // default switches are virtual-only; an external switch is the real LAN.
  if (n.size() >= 9 && HasPrefix(n, "vethernet")) {
    return HasPrefix(n, "vethernet (wsl") || HasPrefix(n, "vethernet (default switch");
  }
  static constexpr std::string_view kPrefixes[] = {"tailscale",
                                                   "zerotier",
                                                   "zt",
                                                   "wireguard",
                                                   "wg",
                                                   "virtualbox host-only",
                                                   "vmware network adapter",
                                                   "dockernat",
                                                   "docker",
                                                   "veth",
                                                   "br-",
                                                   "virbr",
                                                   "utun",
                                                   "teredo"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return HasPrefix(n, p); });
}

bool InterfaceDescriptionExcluded(std::string_view description) {
  const std::string d = Lower(TrimSpace(description));
  static constexpr std::string_view kPrefixes[] = {
      "virtualbox host-only",       "vmware virtual ethernet adapter",
      "npcap loopback adapter",     "microsoft km-test loopback adapter",
      "microsoft loopback adapter", "bluetooth device (personal area network)"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return HasPrefix(d, p); });
}

bool IPExcluded(const std::optional<IP>& ip) {
  if (!ip) return true;
  const auto& nets = ExcludedNets();
  return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.Contains(*ip); });
}

Result<std::vector<IPNet>> ParseExcludedNets(const std::vector<std::string_view>& ranges) {
  std::vector<IPNet> out;
  for (auto r : ranges) {
    auto net = ParseCIDR(r);
    if (!net) {
      return Fail(Errorf("webrtc: invalid excluded ICE CIDR %s: %v", r, net.error()));
    }
    out.push_back(*net);
  }
  return out;
}

FilterPlan PlanICEInterfaceFilter(const std::vector<InterfaceInfo>& interfaces,
                                  const DefaultRouteIPs& defaults) {
  const std::vector<IP> usable = defaults.Usable();
  FilterPlan plan;
  std::vector<std::string> summary;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    const bool by_name = InterfaceNameExcluded(iface.name);
    const bool by_description = !by_name && InterfaceDescriptionExcluded(iface.description);
    if (by_description) plan.excluded_by_description.push_back(iface.name);
    const bool ordinary = !by_name && !by_description;

    const std::vector<IP> addrs = Considered(iface);
    bool marked = false;
    bool viable = false;
    std::vector<IP> excluded;
    for (const auto& ip : addrs) {
      const bool range_excluded = IPExcluded(ip);
      const bool allowed_default = Contains(usable, ip) && (!ordinary || range_excluded);
      if (allowed_default) {
        plan.allowed_default_ips.push_back(ip);
        marked = true;
      }
      if (!range_excluded || allowed_default) {
        if (ordinary || allowed_default) viable = true;
      } else {
        excluded.push_back(ip);
      }
    }
    if (marked) {
      plan.allowed_default_interfaces.push_back(iface.name);
      if (!ordinary) {
        for (const auto& ip : addrs) {
          if (!Contains(usable, ip)) plan.blocked_non_default_ips.push_back(ip);
        }
      }
    }
    if (viable) ++plan.viable_host_interfaces;

    std::string label = iface.name;
    const std::string_view description = TrimSpace(iface.description);
    if (!description.empty() && !EqualFold(description, iface.name)) {
      label = Sprintf("%s (%s)", iface.name, description);
    }
    if (!ordinary) {
      summary.push_back(addrs.empty() ? label : Sprintf("%s [%s]", label, JoinIPs(addrs, ", ")));
    } else if (!excluded.empty()) {
      summary.push_back(Sprintf("%s: %s", label, JoinIPs(excluded, ", ")));
    }
  }
  plan.apply = plan.viable_host_interfaces >= 1 || !plan.allowed_default_ips.empty();
  for (const auto& s : summary) {
    if (!plan.excluded_summary.empty()) plan.excluded_summary += "; ";
    plan.excluded_summary += s;
  }
  return plan;
}

bool FilterPlan::AdmitsInterface(std::string_view name) const {
  if (ContainsFold(allowed_default_interfaces, name)) return true;
  if (InterfaceNameExcluded(name) || ContainsFold(excluded_by_description, name)) return false;
  return true;
}

bool FilterPlan::AdmitsIP(const std::optional<IP>& ip) const {
  if (ip && Contains(allowed_default_ips, *ip)) return true;
  if (ip && Contains(blocked_non_default_ips, *ip)) return false;
  return !IPExcluded(ip);
}

}  // namespace qv::webrtc::icepolicy
