// What a user does beyond a connect, through the real window: the latency scan and the download
// comparison of the locations page, content filtering chosen in the settings, and maximum leak
// protection holding after the service is killed until the recovery tool gives the network back.
// The page is read as it renders; the service, the provider and the capture on the link say what
// really happened.
#include <set>

#include "desktop_fixture.h"
#include "dns_lookup.h"

namespace vuvo::e2e {
namespace {

// The speed-test host sends at most this fast, so each measurement stays bounded.
constexpr std::size_t kHostRate = 12'000'000;
constexpr const char* kRecovered = "VUVO-owned WFP objects removed; no unrelated firewall objects touched.";

std::string place_of(const std::string& id) {
  const auto* l = world_location(id);
  return l ? std::string(l->country) + " · " + l->city : id;
}

class DesktopFeatures : public DesktopEndToEnd {
 protected:
  // Rows of a result list as the page renders them: each row's texts of the given parts.
  std::vector<std::vector<std::string>> rows(const std::string& row_css, const std::vector<std::string>& parts) {
    auto read = desktop->execute(
        "const [row, parts] = arguments;"
        "return [...document.querySelectorAll(row)].map(r => parts.map(p => {"
        "  const e = r.querySelector(p); return e ? e.innerText.trim() : ''; }))",
        nlohmann::json::array({row_css, parts}));
    EXPECT_TRUE(read) << read.error().message;
    if (!read || !read->is_array()) return {};
    return read->get<std::vector<std::vector<std::string>>>();
  }
  // A screenshot with this part of the page scrolled into view.
  void shot_of(const std::string& css, const std::string& name) {
    (void)desktop->execute("const e = document.querySelector(arguments[0]); if (e) e.scrollIntoView({block: 'center'})",
                           nlohmann::json::array({css}));
    shot(name);
  }
  std::string text_or_empty(const std::string& css) {
    auto t = desktop->text(css);
    return t ? *t : "";
  }
  // Polls the page until `ready` holds for the element's text; the last text read.
  std::string wait_text(const std::string& css, const std::function<bool(const std::string&)>& ready,
                        std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      last = text_or_empty(css);
      if (ready(last)) return last;
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }

  void signed_in_and_disconnected() {
    ASSERT_DONE(desktop->launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_through_the_form());
    must_show([](const PageView& v) { return shows(v, "NOT CONNECTED") && v.button == "Connect"; }, 15s,
              "the overview");
    ASSERT_DONE(desktop->choose_location(kLocationMain));
  }

  // Connect from the overview until the page shows protected, the service agreeing.
  void connect_from_the_overview() {
    world->start_background_traffic();
    ServiceWatch watch(*world);
    ASSERT_DONE(desktop->press_main_button("Connect"));
    const auto on = must_show([](const PageView& v) { return shows(v, "PROTECTED"); }, 60s, "the connect");
    watch.stop();
    ASSERT_EQ(on.state, "PROTECTED") << "the service's last status: " << watch.last_body();
    EXPECT_TRUE(watch.capture_reset()) << "the service never reported its guard in force";
    ASSERT_NO_FATAL_FAILURE(expect_service_protected_at(kLocationMain));
  }
};

TEST_F(DesktopFeatures, LatencyScanAndDownloadComparisonOfTwoLocationsShowAResultPerLocation) {
  ASSERT_NO_FATAL_FAILURE(signed_in_and_disconnected());
  ASSERT_NO_FATAL_FAILURE(wait_for_the_start_up_update_check());
  world->set_speedtest_rate(kHostRate);
  ASSERT_DONE(desktop->navigate("Locations"));
  ASSERT_DONE(desktop->wait_for(".scan .scan-head button.primary:not([disabled])", 15s));
  shot("locations");

  // The latency scan: two TCP setup probes per location, by the service, while disconnected.
  const auto scan_started = std::chrono::steady_clock::now();
  ASSERT_DONE(desktop->click_text(".scan .scan-head button", "Find Fastest"));
  const std::size_t locations = std::size(kWorldLocations);
  std::vector<std::vector<std::string>> scanned;
  while (std::chrono::steady_clock::now() - scan_started < 60s) {
    scanned = rows(".scan-results li", {".result-place", ".result-ms"});
    if (scanned.size() == locations || !text_or_empty(".scan .scan-message").empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("figure: latency scan of %zu locations on the page after %lld ms\n", locations,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - scan_started)
                                         .count()));
  shot_of(".scan", "latency-scan");
  EXPECT_EQ(text_or_empty(".scan .scan-message"), "");
  ASSERT_EQ(scanned.size(), locations) << "the page shows " << ::testing::PrintToString(scanned);
  std::set<std::string> places;
  for (const auto& row : scanned) {
    places.insert(row[0]);
    EXPECT_TRUE(row[1].ends_with(" ms")) << row[1];
    std::printf("figure: latency scan %s %s\n", row[0].c_str(), row[1].c_str());
  }
  for (const auto& l : kWorldLocations) EXPECT_TRUE(places.contains(place_of(l.id))) << l.id << " has no result";
  const auto scan_state = parse(call(sp::GetFastestServerTestState{}));
  EXPECT_EQ(scan_state["fastest"].value("status", ""), "complete") << scan_state.dump();

  // The download comparison: the pair starts as the selected location and the first other one.
  auto pair = desktop->execute(
      "return [...document.querySelectorAll('.comparison .comparison-pickers .picker-trigger')]"
      ".map(e => e.innerText.split('\\n').map(l => l.trim()).find(l => l.includes(' · ')) || e.innerText)");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(*pair, nlohmann::json::array({place_of(kLocationMain), place_of(kLocationSecond)}));
  ASSERT_TRUE(world->reset_capture());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_DONE(desktop->click_text(".comparison .scan-head button", "Test 2 locations"));
  // The page's own message (a refused start) ends the waits as well.
  auto refused = [&] { return !text_or_empty(".comparison .comparison-status .scan-message").empty(); };
  std::string status = wait_text(
      ".comparison .comparison-status",
      [&](const std::string& t) { return t.find("Measuring download") != std::string::npos || refused(); }, 60s);
  shot_of(".comparison", "comparison-measuring");
  status = wait_text(
      ".comparison .comparison-status",
      [&](const std::string& t) {
        return t.find("Comparison finished") != std::string::npos || t.find("Cancelled") != std::string::npos ||
               t.find("Interrupted") != std::string::npos || refused();
      },
      120s);
  std::printf("figure: download comparison of two locations on the page after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count()));
  shot_of(".comparison-results", "comparison-results");
  EXPECT_NE(status.find("Comparison finished · 2/2"), std::string::npos) << status;
  const auto results = rows(".comparison-results li", {".result-place", ".result-speed"});
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
  EXPECT_EQ(results[0][0], place_of(kLocationMain));
  EXPECT_EQ(results[1][0], place_of(kLocationSecond));
  for (const auto& row : results) {
    EXPECT_FALSE(row[1].empty()) << row[0] << " shows no speed";
    std::printf("figure: download comparison %s: %s (host capped at %.0f MB/s)\n", row[0].c_str(), row[1].c_str(),
                kHostRate / 1e6);
  }
  std::printf("verdict on the page: %s\n", text_or_empty(".comparison .verdict").c_str());

  // The service measured what the page shows, each location through its own server's tunnel.
  const auto state = parse(call(sp::GetThroughputTestState{}));
  ASSERT_EQ(state["throughput"].value("status", ""), "complete") << state.dump();
  ASSERT_EQ(state["throughput"]["measurements"].size(), 2u) << state.dump();
  ASSERT_NO_FATAL_FAILURE(expect_measured_through_each_locations_server());
  EXPECT_EQ(world->issued_speed_grants().size(), 1u) << "one grant from the account API per comparison";

  // Nothing of the measurement outside the tunnels.
  auto counts = world->read_capture();
  ASSERT_TRUE(counts) << counts.error().message;
  std::printf("capture during the comparison: %s\n", counts->describe().c_str());
  EXPECT_EQ(counts->leak, 0u) << counts->describe();
  EXPECT_GT(counts->tunnel, 1000u) << counts->describe();
  EXPECT_EQ(world->kill_service_program("vuvo-throughput-helper"), 0) << "a helper outlived the comparison";
  stop_cleanly();
}

TEST_F(DesktopFeatures, ContentFilterChosenInTheSettingsRefusesABlockedNameThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(signed_in_and_disconnected());
  ASSERT_NO_FATAL_FAILURE(connect_from_the_overview());
  ASSERT_DONE(desktop->navigate("Settings"));
  // The panel loads the profile through the tunnel; its switches open once it is there.
  ASSERT_DONE(desktop->wait_for(".filter-panel button[role=switch][aria-label=\"Ads\"]:not([disabled])", 30s));
  shot("filter-panel");
  ASSERT_DONE(desktop->click(".filter-panel button[role=switch][aria-label=\"Ads\"]"));
  ASSERT_DONE(desktop->click(".filter-panel button[role=switch][aria-label=\"Gambling\"]"));
  const std::string badge = wait_text(
      ".filter-panel .filter-head .badge", [](const std::string& t) { return t == "Applied · Verified"; }, 45s);
  shot_of(".filter-panel", "filter-applied");
  ASSERT_EQ(badge, "Applied · Verified") << "status line: " << text_or_empty(".filter-panel .status-line");

  // The provider's profile holds what the page chose, and the service verified it.
  const auto chosen = world->filter_profile_categories();
  EXPECT_TRUE(chosen.ads && chosen.gambling);
  EXPECT_FALSE(chosen.tracking || chosen.malware || chosen.adult_content || chosen.social_media);
  const auto state = parse(call(sp::GetDnsFilterState{}));
  EXPECT_EQ(state["filtering"].value("status", ""), "applied") << state.dump();
  EXPECT_TRUE(state["filtering"].value("active", false)) << state.dump();
  EXPECT_EQ(resolver_servers(world->root()), std::vector<std::string>{"127.0.0.1"})
      << "the machine's DNS is not the service's forwarder";

  // An ordinary program of the machine asks the machine's resolver.
  for (const char* blocked : {kAdsBlockedName, kGamblingBlockedName}) {
    const auto answer = ask(*world, "127.0.0.1", blocked);
    ASSERT_TRUE(answer.answered) << blocked << ": no answer";
    EXPECT_EQ(answer.id, answer.query_id);
    EXPECT_EQ(answer.rcode, 3) << blocked << " was not refused: " << answer.describe();
    EXPECT_TRUE(answer.addresses.empty()) << answer.describe();
  }
  const auto allowed = ask(*world, "127.0.0.1", kUnfilteredName);
  ASSERT_TRUE(allowed.answered) << "the allowed name got no answer";
  EXPECT_EQ(allowed.rcode, 0) << allowed.describe();
  EXPECT_EQ(allowed.addresses, std::vector<std::string>{kFilteredAnswer}) << "not answered by the filter resolver";
  EXPECT_GE(world->filter_queries_naming("adnetwork"), 1u) << "the blocked name never reached the filter resolver";
  EXPECT_GE(world->filter_queries_naming("ordinary"), 1u);
  expect_no_leak("filtering chosen in the window and the lookups");

  ASSERT_DONE(desktop->navigate("Overview"));
  ASSERT_DONE(desktop->press_main_button("Disconnect"));
  must_show([](const PageView& v) { return shows(v, "NOT CONNECTED"); }, 30s, "the disconnect");
  world->stop_background_traffic();
  stop_cleanly();
}

TEST_F(DesktopFeatures, KilledServiceWithMaximumLeakProtectionKeepsTheMachineBlockedUntilTheRecoveryTool) {
  ASSERT_NO_FATAL_FAILURE(signed_in_and_disconnected());
  ASSERT_DONE(desktop->navigate("Settings"));
  ASSERT_DONE(desktop->set_switch("Maximum Leak Protection", true));
  shot_of("button[aria-label=\"Maximum Leak Protection\"]", "maximum-leak-protection-on");
  const auto everyday = parse(call(sp::GetEverydayBehavior{}));
  ASSERT_TRUE(everyday.is_object() && everyday.contains("everyday")) << everyday.dump();
  EXPECT_TRUE(everyday["everyday"].value("maximumLeakProtection", false)) << everyday.dump();
  ASSERT_DONE(desktop->navigate("Overview"));
  must_show([](const PageView& v) { return shows(v, "INTERNET BLOCKED"); }, 15s,
            "maximum leak protection while disconnected");
  shot_of(".connection", "internet-blocked");
  // The connect from the blocked machine: the program reaches the account API through the
  // guard's permit for the desktop program alone.
  ASSERT_NO_FATAL_FAILURE(connect_from_the_overview());
  shot_of(".connection", "protected");

  // The service dies; its kill switch stays in the kernel.
  ASSERT_TRUE(world->kill_service());
  expect_no_leak("the connect, maximum leak protection switched on and the kill");
  ASSERT_TRUE(world->reset_capture());
  const auto gone = must_show([](const PageView& v) { return !v.sign_in && v.state != "PROTECTED"; }, 30s,
                              "the page after the service died");
  std::printf("the page with the service killed: %s\n", gone.describe().c_str());
  shot_of(".connection", "service-killed");
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered with the service dead";
  EXPECT_NE(world->in_client(std::string("ping -c 1 -W 1 ") + kProviderGateway).status, 0)
      << "the link answered with the service dead";
  expect_no_leak("the service killed with maximum leak protection on");

  // An administrator runs the recovery tool.
  const auto before = world->run_recovery_tool("--status");
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, "guard_active=true\n");
  const auto removed = world->run_recovery_tool("--remove-vuvo-owned");
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, std::string(kRecovered) + "\n");
  EXPECT_EQ(removed.err, "");
  const auto after = world->run_recovery_tool("--status");
  EXPECT_EQ(after.out, "guard_active=false\n") << after.err;

  // The link works again without the service.
  world->stop_background_traffic();
  EXPECT_FALSE(world->service_pid()) << "the service came back by itself";
  EXPECT_EQ(world->in_client(std::string("ping -c 1 -W 2 ") + kProviderGateway).status, 0)
      << "the link stays blocked after the recovery";
  auto page = world->fetch_web_page();
  EXPECT_TRUE(page) << "no web page after the recovery: " << (page ? "" : page.error().message);
  if (auto v = desktop->view()) std::printf("the page after the recovery: %s\n", v->describe().c_str());
  shot_of(".connection", "recovered");
}

}  // namespace
}  // namespace vuvo::e2e
