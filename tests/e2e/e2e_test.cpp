// The service end to end, proven from outside the machine: the real vuvo_service in a client
// namespace, driven over its pipe as the desktop program drives it, against the provider namespace's
// real peers; the capture on the link tells what left the machine outside a tunnel.
//
// Figures (bring-up times, round trips) are printed, never judged.
#include <sys/socket.h>
#include <sys/un.h>

#include "e2e_fixture.h"

namespace vuvo::e2e {
namespace {

// The test process is root, since the fixture skips the test otherwise, so a call from it would
// not show that an ordinary user gets through. setpriv therefore runs the separate pipe program as
// uid and gid 65534 with no supplementary groups, and both its exit status and the JSON it prints
// must be good.
TEST_F(EndToEnd, TheAllowedUserIsAnsweredOverThePipe) {
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups '" VUVO_BIN_DIR
                              "/vuvo-e2e-pipe' '" +
                              world->root().string() + "' get_service_status";
  auto run = world->in_client(command);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\"ok\":true"), std::string::npos) << run.out;
}

// The capture must be able to fail: without protection the machine's own traffic is on the wire.
TEST_F(EndToEnd, TheCaptureSeesTrafficThatLeavesOutsideATunnel) {
  // Drops whatever starting the world and the service put on the wire, so the counts below belong
  // to the background traffic of the next half second.
  ASSERT_TRUE(world->reset_capture());
  world->start_background_traffic();
  std::this_thread::sleep_for(500ms);
  world->stop_background_traffic();
  auto counts = world->read_capture();
  ASSERT_TRUE(counts) << counts.error().message;
  // This is the counterpart of expect_no_leak: a count of zero in the other tests carries weight
  // because the same capture counts more than zero here.
  EXPECT_GT(counts->leak, 0u) << counts->describe();
  // Also what an ordinary program sends where the service's permits point (resolver, control API,
  // tunnel servers): told apart by the sender's own ports.
  for (const std::string& seen :
       {std::string(kWebServer) + " . tcp", std::string("9.9.9.9 . icmp"), std::string(kProviderGateway) + " . udp",
        std::string(kProviderGateway) + " . tcp", std::string(kServerAddress) + " . tcp",
        std::string(kServerAddress) + " . udp", std::string(kOpenVpnServerAddress) + " . udp",
        std::string(kOpenVpnServerAddress) + " . tcp"})
    EXPECT_NE(std::find(counts->leaked.begin(), counts->leaked.end(), seen), counts->leaked.end())
        << seen << " missing: " << counts->describe();
  EXPECT_TRUE(world->fetch_web_page());  // and nothing blocks the web server without a kill switch
}

TEST_F(EndToEnd, WireGuardConnectEndsProtectedWithoutLeakAndTheServiceStopsCleanly) {
  // The baseline is taken before any connect, while the service has no tunnel of its own up. It
  // feeds the printed figure, but a failed bring-up ends the test, because the peer itself would
  // then be in doubt.
  auto plain = world->plain_wireguard_bringup();
  ASSERT_TRUE(plain) << plain.error().message;
  // The list holds three transports, yet the connect below asks for WireGuard by mode, so the
  // backend expected further down is wireguard and not just any entry of the list.
  set_policy({Transport::wireguard, Transport::openvpn_udp, Transport::openvpn_tcp});
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  std::printf("figure: connect to protected over WireGuard %lld ms; plain wireguard-go bring-up %lld ms\n",
              static_cast<long long>(c.took.count()), static_cast<long long>(plain->count()));
  // connect() reports failures with EXPECT and still returns, so the test has to stop here itself;
  // the checks below read fields of a protected status.
  ASSERT_TRUE(c.protected_);
  expect_protected(c.body, "wireguard", kLocationMain);
  // The status's VPN address is the egress address: where the control API saw the tunnel's traffic
  // come from (the exit), not the adapter's own address.
  EXPECT_EQ(parse(c.body)["vpn_ip"], kTunnelExit);
  // connect() reset the capture when the guard was first reported in force, so this second extends
  // a window that already covers the rest of the bring-up.
  std::this_thread::sleep_for(1s);  // the machine's own traffic keeps running meanwhile
  expect_no_leak("the WireGuard connect");

  // An ok reply is not taken as the end of the disconnect. The state is polled for up to 30
  // seconds until it reads disconnected.
  auto reply = parse(call(sp::Disconnect{}));
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  auto watch = wait_for_state(*client, {"disconnected"}, 30s);
  // Also folds these round trips into max_state_round_trip, so it has to run before the slowest
  // one is printed below.
  expect_within_deadline(watch);
  EXPECT_TRUE(watch.reached) << watch.body;
  std::printf("figure: slowest get_connection_state round trip %lld ms\n", ms(max_state_round_trip));
  stop_cleanly();
  // Comes after the stop because the service's own cgroup goes last; the check waits up to 100
  // times 50 ms, about 5 seconds, for the recorded ones to vanish. It fits here because the run
  // was disconnected first, unlike the tests that stop while still protected.
  expect_no_program_cgroups_left();
}

// Both transports run against one service instance, so the TCP pass also shows that a connect
// works after an earlier connect and disconnect.
TEST_F(EndToEnd, OpenVpnOverUdpAndOverTcpEndProtectedWithoutLeak) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "openvpn tcp" : "openvpn udp");
    auto plain = world->plain_openvpn_bringup(tcp);
    ASSERT_TRUE(plain) << plain.error().message;
    set_policy({Transport::wireguard, Transport::openvpn_udp, Transport::openvpn_tcp});
    // WireGuard is first in the policy, but the explicit mode must win: the backend checked below
    // is the OpenVPN one of this pass.
    const auto c = connect(
        connect_request(kLocationMain, tcp ? ConnectionMode::tcp : ConnectionMode::udp, kAccessToken));
    std::printf("figure: connect to protected over OpenVPN %s %lld ms; plain openvpn bring-up %lld ms\n",
                tcp ? "TCP" : "UDP", static_cast<long long>(c.took.count()),
                static_cast<long long>(plain->count()));
    ASSERT_TRUE(c.protected_);
    expect_protected(c.body, tcp ? "openvpn_tcp" : "openvpn_udp", kLocationMain);
    // Each connect() resets the capture once, so the TCP pass is judged on its own traffic and not
    // on that of the UDP pass.
    expect_no_leak(tcp ? "the OpenVPN TCP connect" : "the OpenVPN UDP connect");
    call(sp::Disconnect{});
    auto watch = wait_for_state(*client, {"disconnected"}, 30s);
    expect_within_deadline(watch);
    // Fatal, because the next pass has to start from a disconnected service.
    ASSERT_TRUE(watch.reached) << watch.body;
    // The next pass measures a plain bring-up first, which should run without this traffic as it
    // did in the first pass; connect() starts the traffic again.
    world->stop_background_traffic();
  }
  stop_cleanly();
  expect_no_program_cgroups_left();
}

TEST_F(EndToEnd, AutomaticOrderFallsBackWhenWireGuardFails) {
  // Set before the connect so that the first WireGuard configuration request already gets the 503.
  // The failure lies in the control API's answer, and OpenVPN over UDP is left to work.
  world->set_control_knobs({.configuration_status = {{"wireguard", 503}}});
  set_policy({Transport::wireguard, Transport::openvpn_udp});
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::automatic, kAccessToken));
  ASSERT_TRUE(c.protected_);
  expect_protected(c.body, "openvpn_udp", kLocationMain);
  const auto requests = world->configuration_requests();
  // Guards front() and back(), and makes them two different entries. Retries in between are
  // allowed: wireguard, wireguard, openvpn_udp would pass as well.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.front(), std::string(kLocationMain) + " wireguard");
  EXPECT_EQ(requests.back(), std::string(kLocationMain) + " openvpn_udp");
  expect_no_leak("the connect with a fallback");
  stop_cleanly();
}

TEST_F(EndToEnd, MultiHopChainEndsProtectedThroughItsExit) {
  set_policy({Transport::wireguard, Transport::openvpn_udp});
  // The chain is split over two requests: the entry location is configured here, before the
  // connect, and the connect then names the exit. The status must report the exit as its location.
  auto configured = parse(call(sp::ConfigureMultiHop{std::string(kLocationEntry)}));
  ASSERT_TRUE(configured.value("ok", false)) << configured.dump();
  const auto c = connect(connect_request(kLocationExit, ConnectionMode::automatic, kAccessToken));
  ASSERT_TRUE(c.protected_);
  const auto reply = parse(c.body);
  EXPECT_FALSE(reply["protection"]["multihop"].is_null()) << c.body;
  expect_protected(c.body, "wireguard", kLocationExit);
  expect_no_leak("the multi-hop connect");
  stop_cleanly();
}

TEST_F(EndToEnd, LossAndReconnectionKeepTrafficInside) {
  set_policy({Transport::wireguard});
  // Automatic reconnection is on and maximum leak protection off. No second connect is sent below,
  // so the way back to protected has to come from the service itself.
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  // Starts a new window after the bring-up, so the verdict at the end covers the loss and the
  // reconnection alone.
  ASSERT_TRUE(world->reset_capture());
  // The tunnel program dies under the live connection.
  ASSERT_GE(world->kill_service_program("wireguard-go"), 1);
  // Any of the three states counts as noticing the loss, since which one a poll happens to catch
  // depends on timing.
  auto lost = wait_for_state(*client, {"reconnecting", "verifying", "issue"}, 20s);
  expect_within_deadline(lost);
  EXPECT_TRUE(lost.reached) << "the loss was not noticed: " << lost.body;
  // The clock starts once the loss has been noticed, so the printed figure leaves out the time
  // between the kill and that moment.
  const auto start = std::chrono::steady_clock::now();
  auto back = wait_for_state(*client, {"protected"}, 75s, {"disconnected"});
  expect_within_deadline(back);
  std::printf("figure: loss to protected again %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_TRUE(back.reached) << "no reconnection: " << back.body;
  if (back.reached) expect_protected(back.body, "wireguard", kLocationMain);
  expect_no_leak("the loss and the reconnection");
  stop_cleanly();
}

TEST_F(EndToEnd, DisconnectWithMaximumLeakProtectionKeepsTheMachineOffline) {
  set_policy({Transport::wireguard});
  // The second flag turns maximum leak protection on. The disconnect must then end in
  // internet_blocked, where the tests above that leave it alone wait for disconnected.
  set_everyday(true, true);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  ASSERT_TRUE(world->reset_capture());
  call(sp::Disconnect{});
  auto watch = wait_for_state(*client, {"internet_blocked"}, 30s);
  expect_within_deadline(watch);
  EXPECT_TRUE(watch.reached) << watch.body;
  std::this_thread::sleep_for(2s);  // the machine keeps trying
  // A quiet capture could also mean that nothing was tried, so this makes a request of its own and
  // expects it to fail. Without protection the same fetch succeeds in the capture test.
  EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered without a tunnel";
  expect_no_leak("the disconnect with maximum leak protection");
  stop_cleanly();
}

TEST_F(EndToEnd, KillOfTheServiceAndItsRestartKeepTrafficInside) {
  set_policy({Transport::wireguard});
  set_everyday(true, false);
  const auto c = connect(connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken));
  ASSERT_TRUE(c.protected_);
  ASSERT_TRUE(world->reset_capture());
  // The background traffic started by connect() keeps running through the kill, so the capture has
  // something to catch while no service is there to hold the guard.
  ASSERT_TRUE(world->kill_service());
  std::this_thread::sleep_for(2s);  // no service at all, the machine's traffic goes on
  auto restarted = world->start_service();
  ASSERT_TRUE(restarted) << restarted.error().message;
  auto first = client->call(sp::GetConnectionState{});
  ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
  EXPECT_LT(first->round_trip, kStateDeadline);
  // The phase after a restart is printed and not judged; what counts is an answer within the
  // deadline and a capture without leaks.
  std::printf("state after the restart: %s\n", first->body.c_str());
  // Keeps the window open past the start, so that whatever the restarted service does to the
  // firewall and the tunnel in these seconds is covered too.
  std::this_thread::sleep_for(3s);
  expect_no_leak("the kill -9 of the service and its restart");
  stop_cleanly();
}

// A raw Unix-socket round trip of the same frame size: connect, write, read the echo, close.
std::chrono::microseconds raw_socket_round_trip(const std::filesystem::path& folder, std::size_t frame_bytes,
                                                int rounds) {
  const std::string path = (folder / "raw.sock").string();
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  // The socket is listening before the echo thread starts, so an early connect waits in the
  // backlog instead of being refused.
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 1) != 0)
    return {};
  // Serves exactly as many connections as the loop below opens and then ends, which the join
  // relies on. MSG_WAITALL keeps a frame that arrives in pieces from being echoed half read.
  std::thread echo([&] {
    std::vector<char> buffer(frame_bytes);
    for (int i = 0; i < rounds; ++i) {
      const int c = ::accept(server, nullptr, nullptr);
      if (c < 0) return;
      (void)::recv(c, buffer.data(), buffer.size(), MSG_WAITALL);
      (void)::send(c, buffer.data(), buffer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  std::vector<std::chrono::microseconds> times;
  std::vector<char> buffer(frame_bytes, 'x');
  for (int i = 0; i < rounds; ++i) {
    // The time includes creating, connecting and closing the socket, because each round uses a
    // fresh connection.
    const auto start = std::chrono::steady_clock::now();
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::send(c, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    (void)::recv(c, buffer.data(), buffer.size(), MSG_WAITALL);
    ::close(c);
    times.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  // The thread still accepts on the server socket until its last round, so it is joined before
  // that socket is closed.
  echo.join();
  ::close(server);
  ::unlink(path.c_str());
  std::sort(times.begin(), times.end());
  // The median, taking the upper of the two middle values for an even count: 50 rounds give index
  // 25, the 26th fastest. At least one round is required.
  return times[times.size() / 2];
}

TEST_F(EndToEnd, PipeRoundTripBesideARawUnixSocket) {
  constexpr int kRounds = 50;
  std::vector<std::chrono::microseconds> times;
  std::size_t frame = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto reply = client->call(sp::GetConnectionState{});
    ASSERT_TRUE(reply) << reply.error().code << " " << reply.error().message;
    EXPECT_LT(reply->round_trip, kStateDeadline);
    EXPECT_FALSE(state_of(reply->body).empty()) << "not a status reply: " << reply->body;
    times.push_back(reply->round_trip);
    // The last reply sets the size for the raw comparison, which sends that many bytes each way: a
    // body of 600 bytes gives 604.
    frame = 4 + reply->body.size();
  }
  std::sort(times.begin(), times.end());
  const auto raw = raw_socket_round_trip(world->root(), frame, kRounds);
  std::printf(
      "figure: get_connection_state round trip median %lld us (slowest %lld us); raw Unix-socket round trip "
      "of %zu bytes median %lld us\n",
      static_cast<long long>(times[times.size() / 2].count()), static_cast<long long>(times.back().count()),
      frame, static_cast<long long>(raw.count()));
  stop_cleanly();
}

TEST_F(EndToEndWithTestClock, ScheduledRotationSwitchesTheLocationKeepingTrafficInside) {
  const auto configured = protected_with_rotation();
  // The helper returns a null value when the connect did not end protected, and this stops the
  // test before the fields are read.
  ASSERT_TRUE(configured.is_object() && configured.value("ok", false));
  ASSERT_TRUE(configured["rotation"]["remaining_seconds"].is_number()) << configured.dump();
  // 15 minutes are 900 seconds; more than 890 must remain, which leaves room for the seconds
  // between the configuration and the reply.
  EXPECT_GT(configured["rotation"]["remaining_seconds"].get<long long>(), 15 * 60 - 10) << configured.dump();
  ASSERT_TRUE(world->reset_capture());
  const auto requests_before = world->configuration_requests().size();

  // A minute before the switch nothing moves.
  ASSERT_TRUE(world->advance_service_clock(std::chrono::minutes(14)));
  // A second of real time gives the service the chance to switch too early, which the checks below
  // would then see.
  std::this_thread::sleep_for(1s);
  auto before = client->call(sp::GetConnectionState{});
  ASSERT_TRUE(before);
  const auto early = parse(before->body);
  EXPECT_EQ(early.value("state", ""), "protected") << before->body;
  EXPECT_EQ(early.value("location_id", ""), kLocationMain) << before->body;
  // 900 seconds less the 840 just skipped leaves at most 60. The default of 999 makes a missing
  // field fail.
  EXPECT_LE(early["rotation"].value("remaining_seconds", 999), 60) << before->body;
  EXPECT_EQ(world->configuration_requests().size(), requests_before);

  // The deadline passes: the next upkeep round switches to the other location.
  ASSERT_TRUE(world->advance_service_clock(std::chrono::seconds(61)));
  // Filled by hand, because the loop has to check phase and location together;
  // expect_within_deadline can then judge it like any other watch.
  StateWatch watch;
  // Polling every 20 ms can miss a short switching phase, so it is reported and not required.
  bool switching_seen = false;
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 45s) {
    auto state = client->call(sp::GetConnectionState{});
    if (!state) continue;
    watch.round_trips.push_back(state->round_trip);
    body = state->body;
    const auto reply = parse(body);
    const std::string phase = state_of(body);
    if (phase == "switching") switching_seen = true;
    // The old location may still read protected in the first polls, so the phase alone must not
    // end the loop.
    if (phase == "protected" && reply.value("location_id", "") == kLocationSecond) break;
    if (phase == "issue" || phase == "disconnected") break;
    std::this_thread::sleep_for(20ms);
  }
  expect_within_deadline(watch);
  std::printf("figure: rotation due to protected at the next location %lld ms (switching phase %s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()),
              switching_seen ? "seen" : "too short to be seen");
  expect_protected(body, "wireguard", kLocationSecond);
  const auto after = parse(body);
  // The defaults here and in the next check are the failing values, so a status without these
  // rotation fields does not pass.
  EXPECT_FALSE(after["rotation"].value("failed", true)) << body;
  EXPECT_GT(after["rotation"].value("remaining_seconds", 0), 15 * 60 - 10) << "no next switch: " << body;
  const auto requests = world->configuration_requests();
  // Compared with the count taken before the clock moved, this shows that the switch fetched a new
  // configuration; the last request must name the second location.
  ASSERT_GT(requests.size(), requests_before);
  EXPECT_EQ(requests.back(), std::string(kLocationSecond) + " wireguard");
  expect_no_leak("the rotation switch");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
