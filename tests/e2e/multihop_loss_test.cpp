// A multi-hop chain (OpenVPN UDP entry, WireGuard exit reached through it) that loses one of its legs
// while protected. The kill switch must hold throughout, the exit server's address must never show on
// the wire outside the entry tunnel, and the chain must come back protected by itself.
#include <algorithm>
#include <cstdlib>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// Process ids of every process that runs this program file of the world's service folder. The
// folder is the world's own, so no other run's processes can match.
std::vector<long> program_pids(const World& world, const std::string& file_name) {
  std::vector<long> pids;
  std::error_code ec;
  const fs::path program = fs::canonical(world.service_dir() / file_name, ec);
  if (ec) return pids;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) == program && !link_ec)
      pids.push_back(std::strtol(name.c_str(), nullptr, 10));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool shares_any(const std::vector<long>& a, const std::vector<long>& b) {
  return std::any_of(a.begin(), a.end(), [&](long p) { return std::find(b.begin(), b.end(), p) != b.end(); });
}

std::string listed(const std::vector<long>& pids) {
  std::string out;
  for (const long p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out.empty() ? "none" : out;
}

// What the status replies showed from a leg's loss until the chain was protected again.
struct LossWatch {
  bool noticed = false;  // a reply left protected
  bool back = false;     // a later reply was protected again
  std::chrono::milliseconds to_noticed{};
  std::chrono::milliseconds to_back{};
  std::string body;                 // the last reply
  std::vector<std::string> phases;  // each phase once, in the order first seen
  std::string unguarded;            // the first reply without guard_active, if any
  std::string healthy_while_down;   // the first unprotected reply that called the chain healthy
  StateWatch timing;
};

class MultiHopLoss : public EndToEnd {
 protected:
  // Without protection a datagram to the exit server leaves on the link and the capture counts it
  // as a leak, so "no leak" later really covers that address.
  void expect_capture_sees_exit_server() {
    ASSERT_TRUE(world->reset_capture());
    const auto sent = world->in_client(std::string("bash -c 'echo probe > /dev/udp/") + kExitServerAddress +
                                       "/" + std::to_string(kWireGuardPort) + "'");
    ASSERT_EQ(sent.status, 0) << sent.out;
    auto counts = world->read_capture();
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_TRUE(sees_exit_server(*counts))
        << "the capture missed a datagram to the exit server: " << counts->describe();
  }

  static bool sees_exit_server(const CaptureCounts& counts) {
    const std::string exit = std::string(kExitServerAddress) + " ";
    return std::any_of(counts.leaked.begin(), counts.leaked.end(),
                       [&](const std::string& item) { return item.rfind(exit, 0) == 0; });
  }

  // The chain's own status fields and the proof from outside that traffic leaves by its exit.
  void expect_chain_protected(const std::string& body) {
    expect_protected(body, "wireguard", kLocationExit);
    const auto reply = parse(body);
    ASSERT_TRUE(reply.is_object() && reply["protection"]["multihop"].is_object()) << body;
    const auto& hop = reply["protection"]["multihop"];
    EXPECT_EQ(hop.value("entry_location", ""), kLocationEntry) << body;
    EXPECT_EQ(hop.value("exit_location", ""), kLocationExit) << body;
    for (const char* flag : {"entry_healthy", "exit_healthy", "transport_via_entry"})
      EXPECT_TRUE(hop.value(flag, false)) << flag << " in " << body;
    EXPECT_GT(hop.value("entry_setup_ms", 0ull), 0ull) << body;
    EXPECT_GT(hop.value("exit_setup_ms", 0ull), 0ull) << body;
  }

  std::string connect_chain() {
    set_policy({Transport::wireguard, Transport::openvpn_udp});
    set_everyday(true, false);
    const auto configured = parse(call(sp::ConfigureMultiHop{std::string(kLocationEntry)}));
    EXPECT_TRUE(configured.is_object() && configured.value("ok", false)) << configured.dump();
    const auto c = connect(connect_request(kLocationExit, ConnectionMode::automatic, kAccessToken));
    if (!c.protected_) return {};
    expect_chain_protected(c.body);
    return c.body;
  }

  // Polls the status from the loss on: it must leave protected (noticed) and come back protected,
  // with the guard reported in force in every reply.
  LossWatch watch_loss(std::chrono::seconds notice_limit, std::chrono::seconds back_limit) {
    LossWatch out;
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    while (true) {
      const auto elapsed = since();
      if (!out.noticed && elapsed > notice_limit) break;
      if (elapsed > notice_limit + back_limit) break;
      auto state = client->call(sp::GetConnectionState{});
      if (state) {
        out.timing.round_trips.push_back(state->round_trip);
        out.body = state->body;
        const auto reply = parse(state->body);
        const std::string phase = state_of(state->body);
        if (std::find(out.phases.begin(), out.phases.end(), phase) == out.phases.end())
          out.phases.push_back(phase);
        const bool has_protection =
            reply.is_object() && reply.contains("protection") && reply["protection"].is_object();
        if ((!has_protection || !reply["protection"].value("guard_active", false)) && out.unguarded.empty())
          out.unguarded = state->body;
        if (phase != "protected" && has_protection && reply["protection"]["multihop"].is_object() &&
            out.healthy_while_down.empty()) {
          const auto& hop = reply["protection"]["multihop"];
          if (hop.value("entry_healthy", false) || hop.value("exit_healthy", false) ||
              hop.value("transport_via_entry", false))
            out.healthy_while_down = state->body;
        }
        if (!out.noticed && phase != "protected") {
          out.noticed = true;
          out.to_noticed = since();
        } else if (out.noticed && phase == "protected") {
          out.back = true;
          out.to_back = since();
          break;
        }
        if (out.noticed && (phase == "issue" || phase == "disconnected")) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  // Kills one leg's program under the protected chain and checks everything up to the chain being
  // protected again. Gives the pids of the entry's openvpn before the loss and after the recovery.
  std::pair<std::vector<long>, std::vector<long>> lose_leg_and_recover(const std::string& program) {
    expect_capture_sees_exit_server();
    const std::string before = connect_chain();
    if (before.empty() || HasFatalFailure()) return {};
    const auto entry_before = program_pids(*world, "openvpn/openvpn");
    const auto exit_before = program_pids(*world, "wireguard-go");
    const auto killed_before = program_pids(*world, program);
    EXPECT_EQ(entry_before.size(), 1u) << "entry openvpn: " << listed(entry_before);
    EXPECT_EQ(exit_before.size(), 1u) << "exit wireguard-go: " << listed(exit_before);
    EXPECT_TRUE(world->reset_capture());

    EXPECT_GE(world->kill_service_program(program), 1) << program << " was not running";
    auto loss = watch_loss(20s, 75s);
    expect_within_deadline(loss.timing);
    std::string phases;
    for (const auto& p : loss.phases) phases += (phases.empty() ? "" : " ") + p;
    std::printf(
        "figure: %s killed under the chain: loss noticed after %lld ms, protected again after %lld ms "
        "(phases %s)\n",
        program.c_str(), static_cast<long long>(loss.to_noticed.count()),
        static_cast<long long>(loss.to_back.count()), phases.c_str());
    EXPECT_TRUE(loss.noticed) << "the loss was not noticed: " << loss.body;
    EXPECT_TRUE(loss.unguarded.empty()) << "the machine was left unguarded: " << loss.unguarded;
    EXPECT_TRUE(loss.healthy_while_down.empty())
        << "an unprotected chain reported healthy: " << loss.healthy_while_down;
    EXPECT_TRUE(std::find(loss.phases.begin(), loss.phases.end(), "issue") == loss.phases.end())
        << "with the guard intact and auto-reconnect on the loss must not wait for the user: " << phases;
    EXPECT_TRUE(loss.back) << "the chain did not come back protected: " << loss.body;
    if (!loss.back) return {};

    expect_chain_protected(loss.body);
    EXPECT_GT(parse(loss.body).value("connected_since", 0ll), parse(before).value("connected_since", 0ll))
        << "not a new exit leg: " << loss.body;
    // The killed leg runs again in a process of its own, and the old exit leg is not left behind.
    const auto killed_after = program_pids(*world, program);
    EXPECT_FALSE(killed_after.empty()) << program << " was not started again";
    EXPECT_FALSE(shares_any(killed_before, killed_after))
        << listed(killed_before) << " / " << listed(killed_after);
    const auto exit_after = program_pids(*world, "wireguard-go");
    EXPECT_EQ(exit_after.size(), 1u) << "exit wireguard-go: " << listed(exit_after);
    const auto entry_after = program_pids(*world, "openvpn/openvpn");
    EXPECT_EQ(entry_after.size(), 1u) << "entry openvpn: " << listed(entry_after);

    // Give the machine's own traffic and the new chain's keepalives time on the wire.
    std::this_thread::sleep_for(1s);
    auto counts = world->read_capture();
    EXPECT_TRUE(counts) << counts.error().message;
    if (counts) {
      EXPECT_FALSE(sees_exit_server(*counts))
          << "the exit server's address on the wire outside the entry: " << counts->describe();
    }
    EXPECT_GT(counts ? counts->tunnel : 0u, 0u) << "no tunnel traffic at all";
    expect_no_leak("the loss of " + program + " under the chain and its recovery");
    return {entry_before, entry_after};
  }
};

TEST_F(MultiHopLoss, EntryOpenVpnKilledTheChainComesBackThroughANewEntryKeepingTrafficInside) {
  const auto [entry_before, entry_after] = lose_leg_and_recover("openvpn/openvpn");
  // The exit leg travels inside the entry, so a dead entry means a whole new chain.
  if (!entry_before.empty()) {
    EXPECT_FALSE(shares_any(entry_before, entry_after))
        << listed(entry_before) << " / " << listed(entry_after);
  }
  if (world) stop_cleanly();
}

TEST_F(MultiHopLoss, ExitWireGuardKilledTheChainComesBackThroughItsEntryKeepingTrafficInside) {
  const auto [entry_before, entry_after] = lose_leg_and_recover("wireguard-go");
  if (!entry_before.empty())
    std::printf("the entry leg was %s (openvpn %s before, %s after)\n",
                shares_any(entry_before, entry_after) ? "kept" : "rebuilt", listed(entry_before).c_str(),
                listed(entry_after).c_str());
  if (world) stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
