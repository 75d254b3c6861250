#include "desktop_session/session_flows.h"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "desktop_state/dns_preferences.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/filter_intent.h"
#include "gateway/refresh_token.h"
#include "pipe_client/service_calls.h"
#include "service_protocol/validation.h"
#include "support/json.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::desktop_session {
namespace {

namespace sp = vuvo::service_protocol;
using pipe_client::PipeResponse;

sp::RequestEnvelope envelope_of(sp::ServiceRequest request) { return sp::RequestEnvelope{1, std::move(request)}; }

std::atomic<std::uint64_t>& generation(SessionFlows& flows) { return flows.gateway.connection_generation; }

// The token goes to the service only while no other intent has moved the generation on since `noted`,
// and only under connection_lock. A token not sent is wiped with its SecretText.
Task<void> hand_token_over(SessionFlows& flows, std::uint64_t noted, SecretText token) {
  auto lock = co_await flows.gateway.locks.connection_lock.lock();
  if (generation(flows).load() != noted) co_return;
  auto task = pipe_client::call_service_for_session(flows.gateway.deps.pipe,
                                                    envelope_of(sp::RenewAccessToken{std::move(token)}));
  (void)co_await std::move(task);
}

// The filter intent that goes with a DNS configuration: none with custom servers (the file is then not
// read), the stored one with the provider's resolver.
Result<std::optional<Intent>> filtering_for(const SessionFlows& flows, const DnsConfiguration& dns) {
  if (dns.mode == DnsMode::custom) return std::optional<Intent>();
  auto intent = desktop::load_filter_intent(flows.state);
  if (!intent) return std::unexpected(intent.error());
  return std::optional<Intent>(std::move(*intent));
}

// Step 14 of a connect the service admitted: the selection goes into the everyday preferences.
Task<Result<void>> remember_selection(SessionFlows& flows, const std::string& location_id, const std::string& mode,
                                      const std::optional<std::string>& port_id) {
  auto lock = co_await flows.everyday.preferences_lock.lock();
  auto preferences = desktop::load_everyday_preferences(flows.state);
  if (!preferences) co_return std::unexpected(preferences.error());
  preferences->mode = mode;
  preferences->locationId = location_id;
  preferences->portId = port_id;
  if (!desktop::validate_connect_selection(*preferences))
    co_return fail("invalid_preferences", "the stored selection does not fit the connect");
  co_return desktop::save_everyday_preferences(flows.state, *preferences);
}

// The recorded connection of the update guard's reply, as the reconnect sends it.
struct GuardIntent {
  std::string location_id;
  ConnectionMode mode = ConnectionMode::automatic;
  std::optional<std::string> port_id;
  DnsConfiguration dns_configuration;
};

Result<GuardIntent> read_guard_intent(const pipe_client::FreeJson& guard) {
  static const pipe_client::FreeJson kNoMembers = pipe_client::FreeJson::object();
  const auto found = guard.find("intent");
  const pipe_client::FreeJson& intent = (found != guard.end() && found->is_object()) ? *found : kNoMembers;
  const auto member = [&intent](const char* key) -> const pipe_client::FreeJson* {
    const auto it = intent.find(key);
    return it == intent.end() ? nullptr : &*it;
  };
  GuardIntent out;
  const auto* location = member("location_id");
  if (location == nullptr || !location->is_string()) return fail("invalid_response", "the intent has no location");
  const auto& location_text = location->get_ref<const pipe_client::FreeJson::string_t&>();
  out.location_id.assign(location_text.data(), location_text.size());
  const auto* mode = member("mode");
  if (mode == nullptr) return fail("invalid_response", "the intent has no mode");
  auto read_mode = read_connection_mode(*mode);
  if (!read_mode) return fail("invalid_response", "the intent's mode is unknown");
  out.mode = *read_mode;
  if (const auto* port = member("port_id"); port != nullptr && !port->is_null()) {
    if (!port->is_string()) return fail("invalid_response", "the intent's port is not text");
    const auto& port_text = port->get_ref<const pipe_client::FreeJson::string_t&>();
    out.port_id.emplace(port_text.data(), port_text.size());
  }
  const auto* dns = member("dns_configuration");
  if (dns == nullptr || !dns->is_object()) return fail("invalid_response", "the intent has no DNS configuration");
  // The free value goes through the strict reader the service shares.
  const json::SecureString dns_text = dns->dump();
  auto parsed = json::parse(std::string_view(dns_text.data(), dns_text.size()));
  if (!parsed) return fail("invalid_response", "the intent's DNS configuration is unreadable");
  auto config = read_dns_configuration(*parsed, false);
  if (!config || !is_valid_dns_configuration(*config))
    return fail("invalid_response", "the intent's DNS configuration is invalid");
  out.dns_configuration = std::move(*config);
  return out;
}

bool is_true(const pipe_client::FreeJson& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

bool is_active_state(const std::optional<std::string>& state) {
  static constexpr std::array<std::string_view, 5> kActive{"protected", "verifying", "switching", "reconnecting",
                                                           "issue"};
  return state && std::find(kActive.begin(), kActive.end(), *state) != kActive.end();
}

// ---- session owner

Task<void> run_session_owner_round(SessionFlows& flows, platform::BootClock::time_point& last_refresh_attempt) {
  gateway::GatewayState& gw = flows.gateway;
  const std::uint64_t noted = generation(flows).load();
  auto state_task = pipe_client::blocking_get_connection_state(gw.deps.pipe);
  auto joined = co_await std::move(state_task);
  if (!joined || !*joined) co_return;
  // `ok` is not looked at: the phase alone says whether a connection is wanted.
  if (!is_active_state((**joined).state)) co_return;
  const auto now = gw.deps.clock.boot_now();
  if (now - last_refresh_attempt < kSessionRefreshGate) co_return;
  last_refresh_attempt = now;

  auto refresh_task = gateway::refresh_session(gw);
  auto renewed = co_await std::move(refresh_task);
  if (renewed) {
    auto hand_task = hand_token_over(flows, noted, std::move(*renewed));
    co_await std::move(hand_task);
    co_return;
  }
  if (renewed.error().code != "rejected") co_return;
  // The session is gone: a connect in progress gives up, the tunnel stops, the page is told. The flag
  // stays set; disconnect and sign-out clear it.
  generation(flows).fetch_add(1);
  auto disconnect_task = pipe_client::call_service_for_session(gw.deps.pipe, envelope_of(sp::Disconnect{}));
  (void)co_await std::move(disconnect_task);
  flows.events.emit(kSessionExpiredEvent, "null");
}

Task<void> arm_session_owner(SessionFlows& flows) {
  auto state_task = pipe_client::call_service_for_session(flows.gateway.deps.pipe, envelope_of(sp::GetConnectionState{}));
  auto reply = co_await std::move(state_task);
  if (!reply || !is_active_state(reply->state)) co_return;
  flows.process.session_owner_armed.store(true);
  const std::uint64_t noted = generation(flows).load();
  auto token_task = gateway::ensure_access_token(flows.gateway);
  auto token = co_await std::move(token_task);
  if (!token) co_return;
  auto hand_task = hand_token_over(flows, noted, std::move(*token));
  co_await std::move(hand_task);
}

bool SteadyOwnerSleeper::sleep(std::chrono::milliseconds duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void run_session_owner_thread(SessionFlows& flows, desktop_runtime::Runtime& runtime, OwnerSleeper& sleeper,
                              std::stop_token stop) {
  // Passes never overlap: each runs to its end before the next pause, so the instant needs no lock.
  auto last_refresh_attempt = flows.gateway.deps.clock.boot_now();
  while (sleeper.sleep(kSessionOwnerPause, stop)) {
    if (!flows.process.session_owner_armed.load()) continue;
    (void)runtime.block_on(run_session_owner_round(flows, last_refresh_attempt));
  }
}

SessionOwnerThread::SessionOwnerThread(SessionFlows& flows, desktop_runtime::Runtime& runtime)
    : flows_(flows), runtime_(runtime) {}

SessionOwnerThread::~SessionOwnerThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Result<void> SessionOwnerThread::start() {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run_session_owner_thread(flows_, runtime_, sleeper_, stop); });
  } catch (const std::system_error&) {
    return fail("thread", "the session owner thread could not be started");
  }
  return ok();
}

// ---- connect

std::optional<ConnectionMode> connection_mode_from_text(std::string_view text) {
  if (text == "Automatic") return ConnectionMode::automatic;
  if (text == "WireGuard") return ConnectionMode::wireguard;
  if (text == "UDP") return ConnectionMode::udp;
  if (text == "TCP") return ConnectionMode::tcp;
  return std::nullopt;
}

Task<Result<PipeResponse>> run_connect_flow(SessionFlows& flows, std::optional<std::uint64_t> expected_generation,
                                            std::string location_id, std::string mode,
                                            std::optional<std::string> port_id) {
  gateway::GatewayState& gw = flows.gateway;
  std::uint64_t claimed = 0;
  if (expected_generation) {
    std::uint64_t expected = *expected_generation;
    if (generation(flows).load() != expected || flows.everyday.user_disconnected.load() ||
        !generation(flows).compare_exchange_strong(expected, expected + 1))
      co_return fail("cancelled", "another intent came first");
    claimed = expected + 1;
  } else {
    claimed = generation(flows).fetch_add(1) + 1;
  }
  // The claim stands even when the mode is refused: a connect still preparing gives way to this one.
  const auto connection_mode = connection_mode_from_text(mode);
  if (!connection_mode) co_return fail("unsupported_mode", "unknown mode text");

  // A test that does not end in time does not hold the connect back.
  auto idle_task = pipe_client::await_throughput_test_idle(gw.deps.pipe, gw.locks.throughput_lock,
                                                           flows.process.throughput_generation, flows.sleeper);
  (void)co_await std::move(idle_task);
  gw.operation_counter.fetch_add(1);

  auto token_task = gateway::ensure_access_token(gw);
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(token.error());
  auto policy_task = flows.refresh_transport_policy(true);
  const bool policy_taken = co_await std::move(policy_task);
  if (!policy_taken) co_return fail("transport_policy_service_unavailable", "the service took no transport policy");

  // Held to the end, the preference update included; released on every way out.
  auto connection = co_await gw.locks.connection_lock.lock();
  if (generation(flows).load() != claimed) co_return fail("cancelled", "a later intent moved the generation on");
  flows.process.session_owner_armed.store(true);

  auto dns = desktop::load_dns_configuration(flows.state);
  if (!dns) co_return std::unexpected(dns.error());
  // The filtering follows the configuration as it stands now, read once more.
  auto dns_now = desktop::load_dns_configuration(flows.state);
  if (!dns_now) co_return std::unexpected(dns_now.error());
  auto filtering = filtering_for(flows, *dns_now);
  if (!filtering) co_return std::unexpected(filtering.error());

  sp::Connect connect;
  connect.location_id = location_id;
  connect.mode = *connection_mode;
  connect.port_id = port_id;
  connect.access_token = std::move(*token);
  connect.dns_configuration = *dns;
  connect.filtering = std::move(*filtering);
  sp::RequestEnvelope envelope = envelope_of(std::move(connect));
  if (gw.deps.pipe.client.validate(envelope) != sp::ValidationClass::valid)
    co_return fail("invalid_response", "the connect request fails the request check");

  auto send_task = pipe_client::blocking_call_service(gw.deps.pipe, std::move(envelope));
  auto joined = co_await std::move(send_task);
  if (!joined) co_return fail("transient", "the connect could not be run");
  if (!*joined) co_return fail("service_unavailable", joined->error().message);
  PipeResponse reply = std::move(**joined);
  if (!reply.ok) co_return reply;

  // The service has admitted the attempt; a failure to remember the selection still ends the run
  // with its code (the page's next state poll shows the connection coming up).
  auto remember_task = remember_selection(flows, location_id, mode, port_id);
  auto remembered = co_await std::move(remember_task);
  if (!remembered) co_return std::unexpected(remembered.error());
  co_return reply;
}

// ---- resume after an update

Task<Result<gateway::AccountCatalog>> resume_after_update(SessionFlows& flows, gateway::ApiSession session) {
  gateway::GatewayState& gw = flows.gateway;
  auto store_task = gateway::store_refresh_token(gw.deps.pipe.pool, gw.deps.credentials, session.refresh_token);
  if (auto stored = co_await std::move(store_task); !stored) co_return std::unexpected(stored.error());
  {
    auto guard = co_await gw.session.lock();
    gateway::set_session(gw, *guard, std::move(session));
  }
  auto policy_task = flows.refresh_transport_policy(false);
  (void)co_await std::move(policy_task);

  // The service's requests on this path run on the blocking pool like every other exchange: made on
  // the task's thread they would hold the commands' strand (and the page's state poll) for as long
  // as the service takes. Any failure of one is "transient" here.
  auto guard_task = pipe_client::call_service_for_session(gw.deps.pipe, envelope_of(sp::GetUpdateGuard{}));
  auto guard_reply = co_await std::move(guard_task);
  if (!guard_reply) co_return fail("transient", "the update guard could not be asked for");
  if (!guard_reply->update_guard || !guard_reply->update_guard->is_object())
    co_return fail("invalid_response", "no update guard in the reply");
  const pipe_client::FreeJson& update_guard = *guard_reply->update_guard;
  if (!is_true(update_guard, "guard_verified") || !is_true(update_guard, "payload_valid"))
    co_return fail("update_repair_required", "the update guard is not verified");
  auto intent = read_guard_intent(update_guard);
  if (!intent) co_return std::unexpected(intent.error());

  // The caller holds sign_in_lock: a stale token is renewed without taking it again.
  auto token_task = gateway::ensure_access_token_holding_sign_in(gw);
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(token.error());
  auto filtering = filtering_for(flows, intent->dns_configuration);
  if (!filtering) co_return std::unexpected(filtering.error());

  sp::Connect connect;
  connect.location_id = std::move(intent->location_id);
  connect.mode = intent->mode;
  connect.port_id = std::move(intent->port_id);
  connect.access_token = std::move(*token);
  connect.dns_configuration = std::move(intent->dns_configuration);
  connect.filtering = std::move(*filtering);
  auto connect_task = pipe_client::call_service_for_session(gw.deps.pipe, envelope_of(std::move(connect)));
  auto connected = co_await std::move(connect_task);
  if (!connected) co_return fail("transient", "the reconnect could not be sent");
  if (!connected->ok) co_return fail("update_repair_required", "the service refused the reconnect");

  bool protected_now = false;
  for (int poll = 0; poll < kResumePolls && !protected_now; ++poll) {
    auto pause = flows.sleeper.sleep(kResumePollPause);
    co_await std::move(pause);
    auto poll_task = pipe_client::call_service_for_session(gw.deps.pipe, envelope_of(sp::GetConnectionState{}));
    auto polled = co_await std::move(poll_task);
    if (!polled) co_return fail("transient", "the connection state could not be asked for");
    protected_now = polled->ok && polled->state == "protected";
  }
  if (!protected_now) co_return fail("update_repair_required", "the connection did not become protected");
  flows.process.session_owner_armed.store(true);

  auto guard = co_await gw.session.lock();
  if (!guard->has_value()) co_return fail("rejected", "the session was cleared meanwhile");
  auto fetch_task = gateway::fetch_account_and_locations(gw, (*guard)->access_token);
  auto fetched = co_await std::move(fetch_task);
  if (fetched) gw.session_catalog.emplace(gateway::GatewayState::CatalogRead{(*guard)->access_token, *fetched});
  co_return fetched;
}

// ---- restore

Task<Result<std::optional<gateway::AccountCatalog>>> run_restore(SessionFlows& flows) {
  using Restored = std::optional<gateway::AccountCatalog>;
  gateway::GatewayState& gw = flows.gateway;
  auto sign_in = co_await gw.locks.sign_in_lock.lock();
  // A live session is reused: the account is loaded with it under the session lock, nothing else.
  std::optional<Result<gateway::AccountCatalog>> from_live;
  {
    auto guard = co_await gw.session.lock();
    if (guard->has_value() && gateway::session_live(**guard, gw.deps.clock)) {
      auto fetch_task = gateway::fetch_account_and_locations(gw, (*guard)->access_token);
      auto fetched = co_await std::move(fetch_task);
      const auto& kept = gw.session_catalog;
      if (fetched) {
        gw.session_catalog.emplace(gateway::GatewayState::CatalogRead{(*guard)->access_token, *fetched});
      } else if (fetched.error().code == "transient" && kept && kept->access_token == (*guard)->access_token) {
        // The same session's account and locations, read moments ago (typically by the start-up
        // restore just before its automatic connect closed the machine's own traffic).
        fetched = kept->catalog;
      }
      from_live.emplace(std::move(fetched));
    }
  }
  if (from_live) {
    if (!*from_live) co_return std::unexpected(from_live->error());
    sign_in.unlock();
    auto policy_task = flows.refresh_transport_policy(false);
    (void)co_await std::move(policy_task);
    co_return Restored(std::move(**from_live));
  }

  auto load_task = gateway::load_refresh_token(gw.deps.pipe.pool, gw.deps.credentials);
  auto stored = co_await std::move(load_task);
  if (!stored) co_return fail("storage", stored.error().message);
  if (!stored->has_value()) co_return Restored();
  // The stored text is sent as it is; the body writer escapes it and the API's answer decides.
  gateway::SessionBody body = gateway::build_refresh_body(**stored);
  stored->reset();
  auto request_task = gateway::request_session(gw, std::move(body));
  auto renewed = co_await std::move(request_task);
  if (!renewed) {
    if (renewed.error().code != "rejected") co_return std::unexpected(renewed.error());
    auto delete_task = gateway::delete_refresh_token(gw.deps.pipe.pool, gw.deps.credentials);
    if (auto deleted = co_await std::move(delete_task); !deleted) co_return std::unexpected(deleted.error());
    auto guard = co_await gw.session.lock();
    gateway::set_session(gw, *guard, std::nullopt);
    co_return std::unexpected(renewed.error());
  }

  auto guard_task = gateway::is_update_guard_active(gw.deps.pipe);
  if (co_await std::move(guard_task)) {
    // sign_in_lock stays held for the whole resume; it renews without taking it again.
    auto resume_task = resume_after_update(flows, std::move(*renewed));
    auto resumed = co_await std::move(resume_task);
    if (!resumed) co_return std::unexpected(resumed.error());
    co_return Restored(std::move(*resumed));
  }
  auto establish_task = gateway::establish_session(gw, std::move(*renewed));
  auto established = co_await std::move(establish_task);
  if (!established) co_return std::unexpected(established.error());
  sign_in.unlock();
  auto policy_task = flows.refresh_transport_policy(false);
  (void)co_await std::move(policy_task);
  auto arm_task = arm_session_owner(flows);
  co_await std::move(arm_task);
  co_return Restored(std::move(*established));
}

Task<void> run_startup_restore(SessionFlows& flows) {
  if (flows.everyday.startup_restore_started.exchange(true)) co_return;
  auto preferences = desktop::load_everyday_preferences(flows.state);
  if (!preferences) co_return;
  const std::uint64_t noted = generation(flows).load();
  auto restore_task = run_restore(flows);
  auto restored = co_await std::move(restore_task);
  if (!restored || !restored->has_value()) co_return;

  if (!preferences->autoConnect || flows.everyday.user_disconnected.load() || generation(flows).load() != noted ||
      !preferences->locationId)
    co_return;
  const auto& locations = (**restored).locations;
  const bool listed = std::any_of(locations.begin(), locations.end(),
                                  [&](const gateway::Location& l) { return l.id == *preferences->locationId; });
  if (!listed) co_return;

  auto state_task = pipe_client::fetch_connection_state(flows.gateway.deps.pipe);
  auto state = co_await std::move(state_task);
  if (!state || !state->ok || (state->state != "disconnected" && state->state != "internet_blocked")) co_return;
  auto multi_hop_task = pipe_client::call_service_checked_async(flows.gateway.deps.pipe, preferences->entryLocationId);
  auto multi_hop = co_await std::move(multi_hop_task);
  if (!multi_hop || !multi_hop->ok) co_return;

  auto connect_task = run_connect_flow(flows, noted, *preferences->locationId, preferences->mode, preferences->portId);
  (void)co_await std::move(connect_task);
}

void spawn_startup_restore(SessionFlows& flows, desktop_runtime::Runtime& runtime) {
  // Nobody waits for it and nobody drops it: spawned detached, without the means to cancel that a
  // runtime handle carries (a handle dropped at once would take its cancellation signal with it while
  // the task still holds a slot of it).
  asio::co_spawn(asio::make_strand(runtime.executor()), run_startup_restore(flows), asio::detached);
}

}  // namespace vuvo::desktop_session
