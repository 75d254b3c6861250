/*
 * Answers interface, route, address, metric and DNS queries over rtnetlink, and makes changes the
 * same way. Callers identify interfaces mostly by LUID, which is computed from a link's type,
 * index and name, so each lookup fetches the link by index and checks that the LUID still matches.
 * The kernel has no place for an interface metric or a generated GUID, so those are kept as small
 * files under the settings root. Table and lookup answers are cached under one mutex and dropped
 * on kernel notifications; methods that change something drop the caches first.
 */
#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/linux/resolv_conf.h"
#include "platform/linux/rtnetlink.h"
#include "platform/random.h"
#include "support/files.h"

namespace vuvo::platform {

// Packs 16 bits of type, 24 bits of index and 24 bits of name hash into 64 bits. Type 6 with index
// 3 gives 0x0006000003 followed by six hex digits of hash. luid_type and luid_index can undo the
// upper two parts, but the hash only serves for comparison. The value is never stored in the
// kernel, so the same three inputs must keep giving the same result.
std::uint64_t make_luid(std::uint32_t type, std::uint32_t index, std::string_view name) {
  std::uint32_t digest = 2166136261u;  // FNV-1a
  for (unsigned char c : name) digest = (digest ^ c) * 16777619u;
  return std::uint64_t{type & 0xFFFF} << 48 | std::uint64_t{index & 0xFFFFFF} << 24 | (digest & 0xFFFFFF);
}
std::uint32_t luid_type(std::uint64_t luid) { return static_cast<std::uint32_t>(luid >> 48); }
// The shift puts the index in the low 24 bits; the cast then drops part of the type and the mask
// removes the rest.
std::uint32_t luid_index(std::uint64_t luid) { return static_cast<std::uint32_t>(luid >> 24) & 0xFFFFFF; }

// Reads one interface name per line. If the file can't be read, the settings carry just the root,
// so only links with a parent device count as hardware.
IpHelperSettings ip_helper_settings_for(const std::filesystem::path& root) {
  IpHelperSettings settings;
  settings.root = root;
  auto text = files::read_file(root / "etc" / "vuvo" / "physical-interfaces", {.max_bytes = 16 * 1024});
  if (!text) return settings;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline gives npos: substr then takes everything that is left, and
    // rest becomes empty, which ends the loop.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // A '#' starts a comment only as the first character after trimming; in "eth0 # lan" the whole
    // text would be taken as the name.
    if (!line.empty() && line.front() != '#') settings.extra_hardware_interfaces.emplace_back(line);
  }
  return settings;
}

namespace {

// Routes this platform creates carry their own protocol number, so that the table read can tell them
// from the system's and take the interface metric back out of their kernel priority.
constexpr std::uint8_t kRouteProtocol = 118;
// Default routes we create live in a table of their own, consulted after every more specific route of
// the main table and before its default routes (docs/network.md).
constexpr std::uint32_t kDefaultRouteTable = 30325;
// Rules are tried in ascending priority, so these two must stay in this order and below 32766,
// where Linux puts its standard rule for the main table. Only then do our default routes come
// ahead of the main table's own.
constexpr std::uint32_t kSuppressRulePriority = 32600;
constexpr std::uint32_t kDefaultRulePriority = 32601;

struct Link {
  std::uint32_t index = 0;
  std::string name;
  std::string alias;
  std::uint16_t arp_type = 0;
  std::uint32_t flags = 0;
  std::uint32_t mtu = 0;
  bool has_parent_device = false;
};

// A route as the kernel keeps it. dump_routes leaves row.metric unset and puts the raw kernel
// value in priority; ipv4_route_table works out the metric that callers see.
struct KernelRoute {
  RouteRow row;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  std::uint8_t protocol = 0;
  std::uint8_t scope = 0;
};

// Turns errno values into the error codes that callers compare, such as "already_exists" in
// move_routes. Other errors pass through unchanged. Code that needs the errno itself, like the
// rule setup, has to look before calling this.
Error netlink_error(const Error& e) {
  switch (rtnl::errno_of(e)) {
    case EEXIST:
      return Error{"already_exists", e.message};
    case ENODEV:
    case ESRCH:
    case ENOENT:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Error{"not_found", e.message};
    case EINVAL:
    case ERANGE:
      return Error{"invalid_parameter", e.message};
    default:
      return e;
  }
}

std::string attr_string(const nlattr* attr) {
  if (attr == nullptr) return {};
  const char* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  // strnlen stops at the terminator or at the payload's end, whichever comes first, so an
  // attribute without a terminating zero is not read past its length.
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(attr)));
}

// A missing attribute, or one that is not four bytes long, yields the default address. The route
// code relies on this: a next hop equal to Ipv4{} means there is no gateway.
Ipv4 attr_ipv4(const nlattr* attr) {
  Ipv4 address;
  if (attr != nullptr && mnl_attr_get_payload_len(attr) == 4) std::memcpy(address.octets.data(), mnl_attr_get_payload(attr), 4);
  return address;
}

// The fallback serves values that exist twice in a message, as an 8-bit header field and as a
// 32-bit attribute: the attribute wins when present.
std::uint32_t attr_u32(const nlattr* attr, std::uint32_t fallback = 0) {
  return attr != nullptr && mnl_attr_get_payload_len(attr) == 4 ? mnl_attr_get_u32(attr) : fallback;
}

Link parse_link(const nlmsghdr* message) {
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  const auto attrs = rtnl::attributes(message, sizeof(ifinfomsg), IFLA_MAX);
  Link link;
  link.index = static_cast<std::uint32_t>(info->ifi_index);
  link.arp_type = info->ifi_type;
  link.flags = info->ifi_flags;
  link.name = attr_string(attrs[IFLA_IFNAME]);
  link.alias = attr_string(attrs[IFLA_IFALIAS]);
  link.mtu = attr_u32(attrs[IFLA_MTU]);
  // The kernel sends this attribute only for links that have a parent in its device model, which
  // is how is_hardware tells a network card from a software device.
  link.has_parent_device = attrs[IFLA_PARENT_DEV_NAME] != nullptr;
  return link;
}

Result<std::vector<Link>> dump_links() {
  rtnl::Request request(RTM_GETLINK, NLM_F_DUMP);
  request.extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) links.push_back(parse_link(m));
  });
  if (!done) return std::unexpected(netlink_error(done.error()));
  return links;
}

Result<Link> get_link(std::uint32_t index) {
  // Zero is not a valid interface index, so it is refused here rather than sent as a request that
  // names no link.
  if (index == 0) return fail("not_found");
  rtnl::Request request(RTM_GETLINK, 0);
  auto* info = request.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  std::optional<Link> link;
  auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK) link = parse_link(m);
  });
  if (!done) return std::unexpected(netlink_error(done.error()));
  // The exchange can succeed without delivering a link message, in which case the optional is
  // still empty.
  if (!link) return fail("not_found");
  return *link;
}

// Returns the IPv4 unicast routes of all tables except the local one, including routes this
// platform did not create. The protocol number kept with each row lets callers tell them apart.
Result<std::vector<KernelRoute>> dump_routes() {
  rtnl::Request request(RTM_GETROUTE, NLM_F_DUMP);
  request.extra<rtmsg>()->rtm_family = AF_INET;
  std::vector<KernelRoute> routes;
  auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    const auto attrs = rtnl::attributes(m, sizeof(rtmsg), RTA_MAX);
    KernelRoute route;
    // The header field has only 8 bits, so a table such as 30325 can be read only from the
    // attribute.
    route.table = attr_u32(attrs[RTA_TABLE], rt->rtm_table);
    if (route.table == RT_TABLE_LOCAL) return;
    route.row.interface_index = attr_u32(attrs[RTA_OIF]);
    if (route.row.interface_index == 0) return;  // multipath routes are not ours to report
    route.row.destination = attr_ipv4(attrs[RTA_DST]);
    route.row.prefix_length = rt->rtm_dst_len;
    route.row.next_hop = attr_ipv4(attrs[RTA_GATEWAY]);
    route.priority = attr_u32(attrs[RTA_PRIORITY]);
    route.protocol = rt->rtm_protocol;
    route.scope = rt->rtm_scope;
    routes.push_back(route);
  });
  if (!done) return std::unexpected(netlink_error(done.error()));
  return routes;
}

// Metric is left out on purpose: two routes that differ only there count as one, both when
// creating and when deleting.
bool same_route(const RouteRow& a, const RouteRow& b) {
  return a.destination == b.destination && a.prefix_length == b.prefix_length && a.next_hop == b.next_hop &&
         a.interface_index == b.interface_index;
}

// Sends a route request marked with our protocol number. The priority is the finished kernel
// value, with the interface metric already added by the caller; row.metric is not looked at here.
Result<void> change_route(std::uint16_t type, std::uint16_t flags, const RouteRow& row, std::uint32_t table,
                          std::uint32_t priority) {
  rtnl::Request request(type, flags);
  auto* rt = request.extra<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = row.prefix_length;
  // Tables from 256 up don't fit the 8-bit field, so it is left unspecified and RTA_TABLE names
  // the table. For 30325 the header says RT_TABLE_UNSPEC.
  rt->rtm_table = table < 256 ? static_cast<std::uint8_t>(table) : std::uint8_t{RT_TABLE_UNSPEC};
  rt->rtm_protocol = kRouteProtocol;
  // Without a gateway the destination is reached directly on the link, which the kernel expresses
  // as link scope; with one, the route has universe scope.
  rt->rtm_scope = row.next_hop == Ipv4{} ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rt->rtm_type = RTN_UNICAST;
  request.put_u32(RTA_TABLE, table);
  // A default route is expressed by prefix length 0 and no destination attribute.
  if (row.prefix_length > 0) request.put_bytes(RTA_DST, row.destination.octets.data(), 4);
  if (row.next_hop != Ipv4{}) request.put_bytes(RTA_GATEWAY, row.next_hop.octets.data(), 4);
  request.put_u32(RTA_OIF, row.interface_index);
  request.put_u32(RTA_PRIORITY, priority);
  auto done = rtnl::exchange(request);
  if (!done) return std::unexpected(netlink_error(done.error()));
  return {};
}

// Deletes exactly this kernel route: table, priority and protocol are part of its identity there.
Result<void> delete_kernel_route(const KernelRoute& k) {
  rtnl::Request request(RTM_DELROUTE, 0);
  auto* rt = request.extra<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = k.row.prefix_length;
  rt->rtm_table = k.table < 256 ? static_cast<std::uint8_t>(k.table) : std::uint8_t{RT_TABLE_UNSPEC};
  rt->rtm_protocol = k.protocol;
  // In a delete request this scope is a wildcard: the kernel then matches the route whatever its
  // scope is.
  rt->rtm_scope = RT_SCOPE_NOWHERE;
  rt->rtm_type = RTN_UNICAST;
  request.put_u32(RTA_TABLE, k.table);
  if (k.row.prefix_length > 0) request.put_bytes(RTA_DST, k.row.destination.octets.data(), 4);
  if (k.row.next_hop != Ipv4{}) request.put_bytes(RTA_GATEWAY, k.row.next_hop.octets.data(), 4);
  request.put_u32(RTA_OIF, k.row.interface_index);
  request.put_u32(RTA_PRIORITY, k.priority);
  auto done = rtnl::exchange(request);
  if (!done) return std::unexpected(netlink_error(done.error()));
  return {};
}

// The two rules that place our default-route table: an existing rule counts as added.
Result<void> ensure_default_route_rules() {
  auto add_rule = [](std::uint32_t priority, std::uint32_t table, bool suppress_defaults) -> Result<void> {
    rtnl::Request request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    auto* rule = request.extra<fib_rule_hdr>();
    rule->family = AF_INET;
    rule->action = FR_ACT_TO_TBL;
    rule->table = table < 256 ? static_cast<std::uint8_t>(table) : std::uint8_t{RT_TABLE_UNSPEC};
    request.put_u32(FRA_PRIORITY, priority);
    request.put_u32(FRA_TABLE, table);
    // Suppressing prefix length 0 discards a result found through a /0 route, so the lookup goes
    // on to the next rule.
    if (suppress_defaults) request.put_u32(FRA_SUPPRESS_PREFIXLEN, 0);
    auto done = rtnl::exchange(request);
    // The errno is checked before it is mapped, since EEXIST is the normal outcome from the second
    // default route onwards.
    if (!done && rtnl::errno_of(done.error()) != EEXIST) return std::unexpected(netlink_error(done.error()));
    return {};
  };
  if (auto r = add_rule(kSuppressRulePriority, RT_TABLE_MAIN, true); !r) return r;
  return add_rule(kDefaultRulePriority, kDefaultRouteTable, false);
}

// The result is part of the LUID, so classifying a link differently also gives it a different
// LUID, and LUIDs handed out earlier stop matching in link_of.
std::uint32_t interface_type_of(const Link& link) {
  switch (link.arp_type) {
    case ARPHRD_ETHER: {
      std::error_code ec;
      // Only hardware has a wireless directory; its sysfs view is that of the initial namespace,
      // where hardware lives.
      const bool wireless = link.has_parent_device &&
                            (std::filesystem::exists("/sys/class/net/" + link.name + "/wireless", ec) ||
                             std::filesystem::exists("/sys/class/net/" + link.name + "/phy80211", ec));
      return wireless ? iftype::kIeee80211 : iftype::kEthernet;
    }
    case ARPHRD_LOOPBACK:
      return iftype::kLoopback;
    case ARPHRD_NONE:
      return iftype::kPropVirtual;
    case ARPHRD_PPP:
      return iftype::kPpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return iftype::kTunnel;
    default:
      return iftype::kOther;
  }
}

// Public methods either take cache_mutex_ themselves or work without the caches. The private
// helpers that read links, GUIDs and metrics take no lock, so they can be called with or without
// it. forget_cache does lock, and the mutex is not recursive, so it must never be called while the
// lock is held.
class LinuxIpHelper final : public IpHelper {
 public:
  explicit LinuxIpHelper(IpHelperSettings settings) : settings_(std::move(settings)) {}

  Result<std::vector<InterfaceRow>> interface_table() override {
    std::lock_guard lock(cache_mutex_);
    // Has to come before the dump: a change that happens while the dump runs then still raises a
    // notification for the next call to see. Failed dumps are not cached.
    refresh_cache();
    if (cache_.interfaces) return *cache_.interfaces;
    auto links = dump_links();
    if (!links) return std::unexpected(links.error());
    std::vector<InterfaceRow> rows;
    rows.reserve(links->size());
    for (const Link& link : *links) rows.push_back(row_of(link));
    cache_.interfaces = rows;
    return rows;
  }

  Result<InterfaceRow> interface_entry(std::uint64_t luid) override {
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    return row_of(*link);
  }

  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override {
    std::lock_guard lock(cache_mutex_);
    refresh_kernel_answers();
    // A hit skips the check in link_of. That holds because any link change notification empties
    // this map first.
    if (const auto known = kernel_.indexes.find(luid); known != kernel_.indexes.end()) return known->second;
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    kernel_.indexes[luid] = link->index;
    return link->index;
  }

  Result<std::uint64_t> index_to_luid(std::uint32_t index) override {
    auto link = get_link(index);
    if (!link) return std::unexpected(link.error());
    return luid_of(*link);
  }

  // Finds the GUID in the cache, the link's alias or the kept file, and otherwise generates one
  // and stores it under the link's name. The first part runs in its own scope so that the lock is
  // released before forget_cache takes it again.
  Result<Guid> luid_to_guid(std::uint64_t luid) override {
    {
      std::lock_guard lock(cache_mutex_);
      refresh_cache();
      if (const auto kept = cache_.guids.find(luid); kept != cache_.guids.end()) return kept->second;
      auto link = link_of(luid);
      if (!link) return std::unexpected(link.error());
      if (auto known = known_guid(*link)) {
        cache_.guids[luid] = *known;
        return *known;
      }
    }
    // The link is looked up again because the lock was released in between, and the link may have
    // been removed or renamed since.
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    if (auto known = known_guid(*link)) return *known;
    std::error_code ec;
    std::filesystem::create_directories(guid_folder(), ec);
    Guid fresh;
    random_.fill(fresh.bytes);
    // Sets the version and variant bits of a random (version 4) UUID: byte 6 gets high nibble 4,
    // so 0xAB becomes 0x4B, and byte 8 gets the top bits 10, so 0xEF becomes 0xAF.
    fresh.bytes[6] = static_cast<std::uint8_t>((fresh.bytes[6] & 0x0F) | 0x40);
    fresh.bytes[8] = static_cast<std::uint8_t>((fresh.bytes[8] & 0x3F) | 0x80);
    forget_cache();
    auto created = files::create_new_file(guid_folder() / link->name, fresh.to_string() + "\n", 0644);
    // "exists" is not a failure: someone else stored a GUID between our read and this write, and
    // theirs is returned below. If that file holds no valid GUID, the call ends with io_error.
    if (!created && created.error().code != "exists") return std::unexpected(created.error());
    // Another process may have kept one first: the file decides.
    if (auto known = known_guid(*link)) return *known;
    return fail("io_error", "interface GUID not readable");
  }

  Result<std::uint64_t> alias_to_luid(const std::string& alias) override {
    auto links = dump_links();
    if (!links) return std::unexpected(links.error());
    for (const Link& link : *links) {
      // The interface name counts as the alias only when none is set, matching what row_of
      // reports. If several links share an alias, the first in dump order wins.
      if (link.alias == alias || (link.alias.empty() && link.name == alias)) return luid_of(link);
    }
    return fail("not_found");
  }

  Result<std::vector<RouteRow>> ipv4_route_table() override {
    std::lock_guard lock(cache_mutex_);
    refresh_cache();
    if (cache_.routes) return *cache_.routes;
    auto routes = dump_routes();
    if (!routes) return std::unexpected(routes.error());
    std::vector<RouteRow> rows;
    rows.reserve(routes->size());
    // Filled when the first route of ours turns up, so a table holding only system routes costs no
    // link dump.
    std::optional<std::vector<Link>> links;
    for (const KernelRoute& route : *routes) {
      RouteRow row = route.row;
      row.metric = route.priority;
      if (route.protocol == kRouteProtocol) {
        if (!links) {
          auto dumped = dump_links();
          if (!dumped) return std::unexpected(dumped.error());
          links = std::move(*dumped);
        }
        const auto it = std::find_if(links->begin(), links->end(),
                                     [&](const Link& l) { return l.index == row.interface_index; });
        const std::uint32_t interface_metric = it == links->end() ? 0 : effective_metric(read_metric(it->name));
        // Undoes the sum made in create_route: metric 5 on an interface with metric 25 is stored
        // as priority 30 and reported as 5 again. A priority below the interface metric is
        // reported as 0 instead of wrapping around.
        row.metric = route.priority >= interface_metric ? route.priority - interface_metric : 0;
      }
      rows.push_back(row);
    }
    cache_.routes = rows;
    return rows;
  }

  Result<std::uint32_t> best_interface(Ipv4 destination) override {
    std::lock_guard lock(cache_mutex_);
    refresh_kernel_answers();
    if (const auto known = kernel_.best.find(destination.to_u32()); known != kernel_.best.end()) return known->second;
    // Without the dump flag the kernel performs a real lookup for this one address, routing rules
    // included, and answers with the route it would use.
    rtnl::Request request(RTM_GETROUTE, 0);
    auto* rt = request.extra<rtmsg>();
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = 32;
    request.put_bytes(RTA_DST, destination.octets.data(), 4);
    std::uint32_t index = 0;
    auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWROUTE) return;
      index = attr_u32(rtnl::attributes(m, sizeof(rtmsg), RTA_MAX)[RTA_OIF]);
    });
    if (!done) return std::unexpected(netlink_error(done.error()));
    if (index == 0) return fail("not_found");
    // Only successful answers are kept, so a destination without a route is asked for again each
    // time.
    kernel_.best[destination.to_u32()] = index;
    return index;
  }

  Result<void> create_route(const RouteRow& route) override {
    forget_cache();
    if (route.prefix_length > 32) return fail("invalid_parameter");
    auto link = get_link(route.interface_index);
    if (!link) return std::unexpected(link.error());
    // The IP Helper names a route by destination, prefix, next hop and interface; a second one that
    // differs only in metric is the same route.
    auto existing = dump_routes();
    if (!existing) return std::unexpected(existing.error());
    for (const KernelRoute& k : *existing) {
      if (same_route(k.row, route)) return fail("already_exists");
    }
    // The interface metric is fixed into the priority at creation time. A later metric change
    // therefore has to rewrite existing routes, which set_ip_interface does through move_routes.
    const std::uint32_t priority = route.metric + effective_metric(read_metric(link->name));
    // The rules go in before the route, so a default route is never added to a table that no
    // lookup consults.
    if (route.prefix_length == 0) {
      if (auto rules = ensure_default_route_rules(); !rules) return rules;
    }
    return change_route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route,
                        route.prefix_length == 0 ? kDefaultRouteTable : RT_TABLE_MAIN, priority);
  }

  Result<void> delete_route(const RouteRow& route) override {
    forget_cache();
    auto existing = dump_routes();
    if (!existing) return std::unexpected(existing.error());
    const KernelRoute* match = nullptr;
    for (const KernelRoute& k : *existing) {
      if (!same_route(k.row, route)) continue;
      // Any match will do at first, but a route carrying our protocol number replaces it, so the
      // system's equal route is deleted only when there is none of ours. One kernel route is
      // removed per call.
      if (match == nullptr || k.protocol == kRouteProtocol) match = &k;
    }
    if (match == nullptr) return fail("not_found");
    return delete_kernel_route(*match);
  }

  Result<std::vector<UnicastAddressRow>> unicast_address_table() override {
    rtnl::Request request(RTM_GETADDR, NLM_F_DUMP);
    request.extra<ifaddrmsg>()->ifa_family = AF_INET;
    std::vector<UnicastAddressRow> rows;
    auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
      if (m->nlmsg_type != RTM_NEWADDR) return;
      const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
      if (ifa->ifa_family != AF_INET) return;
      const auto attrs = rtnl::attributes(m, sizeof(ifaddrmsg), IFA_MAX);
      UnicastAddressRow row;
      row.interface_index = ifa->ifa_index;
      row.prefix_length = ifa->ifa_prefixlen;
      // On a point-to-point link IFA_ADDRESS holds the peer's address and IFA_LOCAL our own, so
      // the local one is preferred where present.
      row.address = attr_ipv4(attrs[IFA_LOCAL] != nullptr ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS]);
      const std::uint32_t flags = attr_u32(attrs[IFA_FLAGS], ifa->ifa_flags);
      row.state = (flags & IFA_F_TENTATIVE) != 0 ? AddressState::tentative : AddressState::preferred;
      rows.push_back(row);
    });
    if (!done) return std::unexpected(netlink_error(done.error()));
    return rows;
  }

  Result<void> create_unicast_address(std::uint64_t luid, Ipv4 address, std::uint8_t prefix_length) override {
    if (prefix_length > 32) return fail("invalid_parameter");
    forget_cache();
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    rtnl::Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = request.extra<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = prefix_length;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = link->index;
    // Giving the same address as local and as peer makes this an ordinary address with no separate
    // remote end.
    request.put_bytes(IFA_LOCAL, address.octets.data(), 4);
    request.put_bytes(IFA_ADDRESS, address.octets.data(), 4);
    auto done = rtnl::exchange(request);
    if (!done) return std::unexpected(netlink_error(done.error()));
    return {};
  }

  Result<IpInterfaceEntry> get_ip_interface(std::uint64_t luid) override {
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    IpInterfaceEntry entry = read_metric(link->name);
    entry.mtu = link->mtu;
    return entry;
  }

  // Applies the MTU, then the metric. An MTU of 0 means leave it alone, and if the MTU change
  // fails the stored metric is not touched.
  Result<void> set_ip_interface(std::uint64_t luid, const IpInterfaceEntry& entry) override {
    forget_cache();
    auto link = link_of(luid);
    if (!link) return std::unexpected(link.error());
    if (entry.mtu != 0 && entry.mtu != link->mtu) {
      rtnl::Request request(RTM_NEWLINK, 0);
      auto* info = request.extra<ifinfomsg>();
      info->ifi_family = AF_UNSPEC;
      info->ifi_index = static_cast<int>(link->index);
      request.put_u32(IFLA_MTU, entry.mtu);
      auto done = rtnl::exchange(request);
      if (!done) return std::unexpected(netlink_error(done.error()));
    }
    // Must be read before the file is replaced below: move_routes needs the old value to recover
    // each route's own metric from its priority.
    const std::uint32_t old_metric = effective_metric(read_metric(link->name));
    const std::uint32_t new_metric = effective_metric(entry);
    std::error_code ec;
    std::filesystem::create_directories(metric_folder(), ec);
    const std::string text = entry.use_automatic_metric ? "automatic\n" : std::to_string(entry.metric) + "\n";
    if (auto w = files::replace_file(metric_folder() / link->name, text, {}, 0644); !w) return w;
    // Compares effective values, so going from automatic to an explicit 0 rewrites the file but no
    // routes. move_routes also depends on the two being different.
    if (old_metric == new_metric) return {};
    return move_routes(link->index, old_metric, new_metric);
  }

  Result<std::vector<std::string>> dns_servers() override {
    auto servers = resolv_conf::read_servers(resolv_conf::path_for(settings_.root));
    // A missing file means that no servers are configured, which is an empty answer and not an
    // error.
    if (!servers && servers.error().code == "not_found") return std::vector<std::string>{};
    return servers;
  }

 private:
  std::filesystem::path state_folder() const { return settings_.root / "var" / "lib" / "vuvo" / "net"; }
  std::filesystem::path guid_folder() const { return state_folder() / "guid"; }
  std::filesystem::path metric_folder() const { return state_folder() / "metric"; }

  bool is_hardware(const Link& link) const {
    const auto& extra = settings_.extra_hardware_interfaces;
    return link.has_parent_device || std::find(extra.begin(), extra.end(), link.name) != extra.end();
  }

  std::uint64_t luid_of(const Link& link) const { return make_luid(interface_type_of(link), link.index, link.name); }

  // Fetches the link by the index inside the LUID and recomputes the LUID from what is there now.
  // If the kernel has reused the index for another device, or the link was renamed, the name hash
  // differs and the result is "not_found".
  Result<Link> link_of(std::uint64_t luid) const {
    if (luid == 0) return fail("invalid_parameter");
    auto link = get_link(luid_index(luid));
    if (!link) return std::unexpected(link.error());
    if (luid_of(*link) != luid) return fail("not_found");
    return link;
  }

  // A GUID written in the link's alias takes precedence over the one in the file. Nothing is
  // created here, so a table row may have no GUID until luid_to_guid is asked for it.
  std::optional<Guid> known_guid(const Link& link) const {
    if (auto from_alias = Guid::parse(link.alias)) return from_alias;
    auto text = files::read_file(guid_folder() / link.name, {.max_bytes = 128});
    if (!text) return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return Guid::parse(t);
  }

  InterfaceRow row_of(const Link& link) const {
    InterfaceRow row;
    row.index = link.index;
    row.luid = luid_of(link);
    row.guid = known_guid(link);
    row.name = link.name;
    row.alias = link.alias.empty() ? link.name : link.alias;
    row.type = interface_type_of(link);
    // Tunnel devices report their operational state as "unknown"; the flags tell the truth.
    const bool up = (link.flags & IFF_UP) != 0 && (link.flags & IFF_LOWER_UP) != 0;
    row.oper_status = up ? OperStatus::up : OperStatus::down;
    row.hardware_interface = is_hardware(link);
    row.mtu = link.mtu;
    return row;
  }

  // Reads the stored metric, falling back to the default entry when the file is missing or
  // unusable. The MTU is not filled in; get_ip_interface adds it from the link.
  IpInterfaceEntry read_metric(const std::string& name) const {
    IpInterfaceEntry entry;
    auto text = files::read_file(metric_folder() / name, {.max_bytes = 64});
    if (!text) return entry;
    std::uint32_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r')) --end;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be one number: "25" is taken, while "25 x", an empty file, a value
    // beyond 32 bits and the word "automatic" all leave the default entry.
    if (ec == std::errc{} && ptr == end && ptr != begin) {
      entry.use_automatic_metric = false;
      entry.metric = value;
    }
    return entry;
  }

  // An automatic metric adds nothing: the system's own routes already carry the metric it chose.
  static std::uint32_t effective_metric(const IpInterfaceEntry& entry) {
    return entry.use_automatic_metric ? 0 : entry.metric;
  }

  // Shifts our routes on one interface from the old metric to the new one. With priority 30, old
  // metric 25 and new metric 10, the route's own metric is 5 and its new priority 15. The two
  // metrics must differ; otherwise the add would report an existing route and the delete would
  // then remove that very route.
  Result<void> move_routes(std::uint32_t index, std::uint32_t old_metric, std::uint32_t new_metric) {
    auto routes = dump_routes();
    if (!routes) return std::unexpected(routes.error());
    for (const KernelRoute& k : *routes) {
      if (k.protocol != kRouteProtocol || k.row.interface_index != index) continue;
      const std::uint32_t metric = k.priority >= old_metric ? k.priority - old_metric : 0;
      // The new route is added before the old one is deleted, so the destination stays reachable
      // throughout. If the target is already there, the old route is still removed.
      auto added = change_route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, k.row, k.table, metric + new_metric);
      if (!added && added.error().code != "already_exists") return added;
      if (auto deleted = delete_kernel_route(k); !deleted) return deleted;
    }
    return {};
  }

  // What the interface and route tables and the LUIDs' GUIDs answered, kept while nothing they
  // depend on can have changed: no change notification from the kernel and no change in our own GUID
  // and metric folders. The upkeep round asks these several times a second.
  struct Cache {
    bool valid = false;
    std::array<std::int64_t, 4> folders{};  // inode and modification time of the GUID and metric folders
    std::optional<std::vector<InterfaceRow>> interfaces;
    std::optional<std::vector<RouteRow>> routes;
    std::map<std::uint64_t, Guid> guids;  // LUID -> GUID, once one is kept
  };
  // The answers that come from the kernel alone, kept until its next change notification: our
  // folders do not enter them, so asking costs the watch's one read and no file look. The DNS
  // forwarder asks both for every query.
  struct KernelAnswers {
    std::map<std::uint32_t, std::uint32_t> best;     // destination -> interface index
    std::map<std::uint64_t, std::uint32_t> indexes;  // LUID -> interface index
  };

  // The folder's inode and modification time, or {-1, -1} while it was changed too recently to
  // tell a later change within the same timestamp tick apart (nothing is kept then).
  static std::array<std::int64_t, 2> folder_stamp(const std::filesystem::path& folder, bool& too_recent) {
    struct stat st {};
    // A folder that does not exist yet has the stamp {0, 0}, so creating it later changes the
    // stamp and empties the cache.
    if (::stat(folder.c_str(), &st) != 0) return {0, 0};
    const std::int64_t changed = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    // A folder changed 0.4 seconds ago counts as too recent. So does one whose time lies in the
    // future, since the difference is then negative.
    if (now_ns - changed < 1'000'000'000) too_recent = true;
    return {static_cast<std::int64_t>(st.st_ino), changed};
  }

  // Under cache_mutex_. The kernel watch is read first, so a change during the answer that follows
  // is seen at the next call.
  void refresh_cache() {
    const bool network_changed = watch_.changed();
    // changed() uses up the notification, so the kernel answers must be dropped here as well;
    // refresh_kernel_answers would not see it again.
    if (network_changed) kernel_ = KernelAnswers{};
    bool too_recent = false;
    const auto guid = folder_stamp(guid_folder(), too_recent);
    const auto metric = folder_stamp(metric_folder(), too_recent);
    const std::array<std::int64_t, 4> folders{guid[0], guid[1], metric[0], metric[1]};
    // All four conditions are needed: the watch does not cover our files, and the folder stamps do
    // not cover the network.
    if (cache_.valid && !network_changed && !too_recent && folders == cache_.folders) return;
    cache_ = Cache{};
    cache_.folders = folders;
    // Kept only from the next call on when the folders were just changed.
    cache_.valid = !too_recent;
  }

  // Under cache_mutex_. A notification read here is gone for refresh_cache, so it drops both.
  void refresh_kernel_answers() {
    if (!watch_.changed()) return;
    kernel_ = KernelAnswers{};
    cache_ = Cache{};
  }

  // Called by the changing methods before they act. A reader may refill the caches before the
  // change takes effect; the kernel's notification or the new folder stamp then empties them
  // again.
  void forget_cache() {
    std::lock_guard lock(cache_mutex_);
    cache_ = Cache{};
    kernel_ = KernelAnswers{};
  }

  IpHelperSettings settings_;
  SystemRandom random_;
  // Guards cache_, kernel_ and watch_ together, because reading the watch decides whether the
  // other two are still valid.
  std::mutex cache_mutex_;
  Cache cache_;
  KernelAnswers kernel_;
  rtnl::ChangeWatch watch_;
};

}  // namespace

std::unique_ptr<IpHelper> make_ip_helper(IpHelperSettings settings) {
  return std::make_unique<LinuxIpHelper>(std::move(settings));
}

}  // namespace vuvo::platform
