/*
 * Replaces the platform and its neighbours with in-memory objects whose answers a test sets
 * through public fields. A test fills the tables, maps and failure switches, hands the object over
 * through its base interface, and reads the counters afterwards. The lookups of the fake IP helper
 * share one interface list, so LUID, index and GUID agree without a kernel behind them. Failures
 * come back as error codes inside a Result. No field is locked, so setting, calling and reading
 * belong on one thread.
 */
#pragma once
// Stand-ins for the platform and the neighbouring modules that tunnel DNS, endpoint resolution and
// the route helpers talk to. Each can be scripted to fail.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dns/tunnel_dns.h"
#include "endpoint_dns/endpoint_dns.h"
#include "platform/dns_settings.h"
#include "platform/ip_helper.h"
#include "platform/random.h"

namespace vuvo::testing {

class FakeIpHelper final : public platform::IpHelper {
 public:
  // Lookups scan this list in order and return the first match, so with a repeated LUID or index
  // the earlier row wins.
  std::vector<platform::InterfaceRow> interfaces;
  std::vector<platform::RouteRow> routes;
  // An entry here beats default_best even when its value is 0, which then means no route for that
  // one address.
  std::map<std::uint32_t, std::uint32_t> best;  // destination (host order) -> interface index
  std::uint32_t default_best = 0;               // 0: no route
  // Fails the interface and route tables; the lookups by LUID or index and best_interface do not
  // read it.
  bool fail_tables = false;
  int best_queries = 0;

  Result<std::vector<platform::InterfaceRow>> interface_table() override {
    if (fail_tables) return fail("netlink_failed");
    return interfaces;
  }
  Result<platform::InterfaceRow> interface_entry(std::uint64_t luid) override {
    for (const auto& row : interfaces)
      if (row.luid == luid) return row;
    return fail("not_found");
  }
  Result<std::uint32_t> luid_to_index(std::uint64_t luid) override {
    auto row = interface_entry(luid);
    if (!row) return std::unexpected(row.error());
    return row->index;
  }
  Result<std::uint64_t> index_to_luid(std::uint32_t index) override {
    for (const auto& row : interfaces)
      if (row.index == index) return row.luid;
    return fail("not_found");
  }
  // Byte 15 takes the low eight bits of the index: 9 gives 9, and 265 would give 9 too. Interfaces
  // that need different GUIDs must differ in that low byte.
  Result<platform::Guid> luid_to_guid(std::uint64_t luid) override {
    auto row = interface_entry(luid);
    if (!row) return std::unexpected(row.error());
    platform::Guid g;
    g.bytes[15] = static_cast<std::uint8_t>(row->index);
    return g;
  }
  Result<std::uint64_t> alias_to_luid(const std::string&) override { return fail("not_found"); }
  Result<std::vector<platform::RouteRow>> ipv4_route_table() override {
    if (fail_tables) return fail("netlink_failed");
    return routes;
  }
  Result<std::uint32_t> best_interface(Ipv4 destination) override {
    // Counted before the lookup, so a query that finds no route counts as well.
    ++best_queries;
    auto it = best.find(destination.to_u32());
    const std::uint32_t index = it == best.end() ? default_best : it->second;
    if (index == 0) return fail("not_found");
    return index;
  }
  Result<void> create_route(const platform::RouteRow&) override { return fail("not_supported"); }
  Result<void> delete_route(const platform::RouteRow&) override { return fail("not_supported"); }
  Result<std::vector<platform::UnicastAddressRow>> unicast_address_table() override { return fail("not_supported"); }
  Result<void> create_unicast_address(std::uint64_t, Ipv4, std::uint8_t) override { return fail("not_supported"); }
  Result<platform::IpInterfaceEntry> get_ip_interface(std::uint64_t) override { return fail("not_supported"); }
  Result<void> set_ip_interface(std::uint64_t, const platform::IpInterfaceEntry&) override {
    return fail("not_supported");
  }
  Result<std::vector<std::string>> dns_servers() override { return std::vector<std::string>{}; }

  // The returned reference points into the vector. The next add_interface may reallocate it and
  // leave the reference dangling, so copy what is needed first.
  platform::InterfaceRow& add_interface(std::uint32_t index, std::uint32_t type, bool up, bool hardware) {
    platform::InterfaceRow row;
    row.index = index;
    row.type = type;
    row.luid = platform::make_luid(type, index, "if" + std::to_string(index));
    row.oper_status = up ? platform::OperStatus::up : platform::OperStatus::down;
    row.hardware_interface = hardware;
    interfaces.push_back(row);
    return interfaces.back();
  }
};

// Forwards to another store and counts the flushes, which the system itself cannot show.
class CountingDnsSettings final : public platform::DnsSettings {
 public:
  // The inner store is not owned and must stay alive as long as this object is used. With null,
  // the texts live in the map here; with a store, the map stays empty.
  explicit CountingDnsSettings(platform::DnsSettings* inner = nullptr) : inner_(inner) {}
  int flushes = 0;
  int writes = 0;
  std::map<platform::Guid, std::string> texts;

  Result<void> set_interface_dns(const platform::Guid& g, std::string_view text) override {
    // Counted before forwarding, so a write the inner store refuses is included.
    ++writes;
    if (inner_ != nullptr) return inner_->set_interface_dns(g, text);
    texts[g] = std::string(text);
    return {};
  }
  Result<std::string> get_interface_dns(const platform::Guid& g) override {
    if (inner_ != nullptr) return inner_->get_interface_dns(g);
    auto it = texts.find(g);
    return it == texts.end() ? std::string{} : it->second;
  }
  Result<void> clear_interface_dns(const platform::Guid& g) override {
    if (inner_ != nullptr) return inner_->clear_interface_dns(g);
    texts.erase(g);
    return {};
  }
  // Stops here even when there is an inner store.
  void flush_resolver_cache() override { ++flushes; }

 private:
  platform::DnsSettings* inner_;
};

class FakeFiltering final : public dns::FilteringControl {
 public:
  bool is_running = false;
  bool active_for_tunnel = false;
  // While set, every ensure call returns this code; it does not clear itself.
  std::optional<std::string> ensure_error;
  int ensures = 0;
  bool running() override { return is_running; }
  bool is_filtering_active_for(std::uint64_t) override { return active_for_tunnel; }
  Result<void> ensure_filter_profile(std::uint64_t, Ipv4, const dns::CancelTest&) override {
    ++ensures;
    if (ensure_error) return fail(*ensure_error);
    return {};
  }
};

class FakeBootstrapFirewall final : public endpoint_dns::BootstrapFirewall {
 public:
  std::optional<Ipv4> resolver;  // nullopt: no usable system resolver
  int add_failures = 0;          // the next this many adds fail
  int remove_failures = 0;       // the next this many removes fail
  int adds = 0;
  int removes = 0;
  bool present = false;

  Result<Ipv4> first_system_resolver() override {
    if (!resolver) return fail("1168");
    return *resolver;
  }
  Result<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path&) override {
    ++adds;
    // With add_failures at 1, the first add fails and the second succeeds. A failed add leaves
    // present as it was.
    if (add_failures > 0) {
      --add_failures;
      return fail("2150760457");
    }
    present = true;
    return {};
  }
  Result<void> remove_endpoint_dns_bootstrap_filters() override {
    ++removes;
    if (remove_failures > 0) {
      --remove_failures;
      return fail("31");
    }
    // Reached only by a removal that succeeds, so present stays true after a failed one.
    present = false;
    return {};
  }
};

}  // namespace vuvo::testing
