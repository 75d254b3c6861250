/*
 * Turns DNS filtering on and off for a tunnel, keeps its credential fresh and reports whether
 * filtering is in force. Activation stores the intent and token and starts the loopback forwarder;
 * ensuring the profile then binds the state to a tunnel, obtains a credential and verifies the
 * filtering; a background thread renews the credential. state_ is guarded by state_lock_, while
 * running_, verified_, epoch_ and the published copies are read without it. A change to state_
 * reaches those copies through publish_filter_snapshot, which is called with the lock held.
 */
#include "filtering/filter_context.h"

#include <shared_mutex>

#include "support/hex.h"
#include "support/rfc3339.h"

namespace vuvo::filtering {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// The renewal loop's control block, shared by the context and its thread: the thread holds only a
// weak reference to the context, so it never keeps it alive.
struct FilterContext::RenewalThread {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by the mutex, and set before the notify, so the thread cannot miss it between its test
  // and its wait.
  bool stop = false;
  std::thread thread;
};

FilterContext::FilterContext(FilterDependencies deps, FilterSettings settings)
    : deps_(deps), settings_(std::move(settings)), base_time_(deps.clock.system_now()) {
  state_.last_renewal_attempt = base_time_;
}

std::shared_ptr<FilterContext> FilterContext::create(FilterDependencies deps, FilterSettings settings,
                                                     bool start_renewal_thread) {
  std::shared_ptr<FilterContext> context(new FilterContext(deps, std::move(settings)));
  if (start_renewal_thread) {
    auto control = std::make_shared<RenewalThread>();
    context->renewal_ = control;
    std::weak_ptr<FilterContext> weak = context;
    // The thread shares ownership of the control block, so the mutex and condition stay valid even
    // when the context is destroyed first.
    control->thread = std::thread([control, weak] {
      while (true) {
        {
          std::unique_lock lock(control->mutex);
          // A timeout is the normal tick of about one second; only a stop request makes the wait
          // return true.
          if (control->wake.wait_for(lock, 1s, [&] { return control->stop; })) return;
        }
        // Keeps the context alive for one pass. If this turns out to be the last reference, the
        // destructor runs on this thread and sets the stop flag, and the next round returns
        // without touching the context.
        std::shared_ptr<FilterContext> alive = weak.lock();
        if (!alive) return;
        alive->rotate_dns_token();
      }
    });
  }
  return context;
}

FilterContext::~FilterContext() {
  if (renewal_) {
    {
      std::lock_guard lock(renewal_->mutex);
      renewal_->stop = true;
    }
    renewal_->wake.notify_all();
    // The last reference may be dropped by the renewal thread itself, at the end of a pass.
    if (renewal_->thread.get_id() == std::this_thread::get_id()) {
      renewal_->thread.detach();
    } else if (renewal_->thread.joinable()) {
      renewal_->thread.join();
    }
  }
  std::unique_ptr<LoopbackForwarder> forwarder;
  {
    std::lock_guard lock(forwarder_lock_);
    forwarder = std::move(forwarder_);
  }
  // The forwarder's callback holds a plain pointer to this object, so it must be stopped before
  // the members go away.
  if (forwarder) forwarder->stop();
}

FilterEnvironment FilterContext::environment() {
  return FilterEnvironment{deps_.clock, deps_.random, deps_.network, settings_};
}

std::uint64_t FilterContext::millis_since_base() const {
  const auto since = deps_.clock.system_now() - base_time_;
  // A system clock set back before the base time gives 0 instead of wrapping to a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Asks the system afresh on each call: protection must be complete, the tunnel interface must
// exist, and the route to the resolver must leave through that very interface.
bool FilterContext::tunnel_path_ok(std::uint64_t luid) {
  const Result<bool> complete = deps_.network.is_tunnel_protection_complete();
  if (!complete || !*complete) return false;
  const std::optional<std::uint32_t> index = deps_.network.interface_index(luid);
  if (!index || *index == 0) return false;
  return deps_.network.best_interface(settings_.resolver_address) == index;
}

void FilterContext::drop_connection_secrets(FilterState& state) {
  state.access_token.reset();
  state.client.reset();
  state.dns_token.reset();
  state.credential_expiry.reset();
}

// Leaves the intent, access token, desired categories, status and renewal timing as they are;
// callers set what they need afterwards. The caller must hold the state lock for writing.
void FilterContext::reset_state(FilterState& state) {
  state.dns_token.reset();
  state.credential_expiry.reset();
  state.tunnel.reset();
  state.client.reset();
  state.revision.reset();
  state.profile_id.reset();
  state.expires_at.reset();
  state.error.reset();
  state.rotations = 0;
  state.applied.reset();
  state.active = false;
  state.available = false;
  state.qualification.reset();
}

// All checks come before the first write, so a refused reply leaves the state as it was. The DNS
// token is moved out of the reply when the credential is taken.
Result<void> FilterContext::apply_filter_reply(FilterState& state, service_protocol::FilterProfileReply& reply,
                                               bool take_credential) {
  if (take_credential) {
    const std::optional<DateTime> expires = parse_rfc3339(reply.expires_at);
    if (!expires) return fail("invalid_profile", "expires_at is not a date-time");
    const SysTime now = deps_.clock.system_now();
    const SysTime end = SysTime(std::chrono::seconds(expires->unix_seconds)) +
                        std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(expires->nanoseconds));
    // The cast drops fractions: 121.9 s left counts as 121 and is accepted, while 0.9 s counts as
    // 0 and is refused.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now);
    if (left < 1s || left > 121s) return fail("invalid_profile", "credential lifetime outside 1..121 s");
    if (!reply.dns_token || !is_lower_hex(reply.dns_token->view(), 64) || !reply.credential_active) {
      return fail("invalid_profile", "no active DNS credential");
    }
    state.dns_token = std::move(*reply.dns_token);
    // Caps the lifetime at 120 s from now, so 121 s left is stored as 120.
    state.credential_expiry = now + std::min<std::chrono::seconds>(left, 120s);
  }
  state.applied = reply.categories;
  state.profile_id = reply.profile_id;
  state.revision = reply.revision;
  state.expires_at = reply.expires_at;
  state.available = reply.filters_available;
  state.error.reset();
  state.status = Status::applied;
  return ok();
}

void FilterContext::publish_filter_snapshot() {
  {
    std::lock_guard lock(snapshot_lock_);
    snapshot_.desired = state_.desired;
    snapshot_.applied = state_.applied;
    snapshot_.profile_id = state_.profile_id;
    snapshot_.revision = state_.revision;
    snapshot_.expires_at = state_.expires_at;
    snapshot_.status = state_.status;
    snapshot_.active = state_.active;
    snapshot_.available = state_.available;
    snapshot_.error = state_.error;
    snapshot_.rotations = state_.rotations;
    snapshot_.qualification = state_.qualification;
  }
  // 0 stands for no tunnel, which is why is_filtering_active_for refuses 0 outright.
  published_tunnel_.store(state_.tunnel ? state_.tunnel->luid : 0);
  // The deadline is in milliseconds since the base time. 0 means no credential, and since elapsed
  // time is never below 0, it always reads as expired.
  std::uint64_t deadline = 0;
  if (state_.credential_expiry && *state_.credential_expiry > base_time_) {
    deadline = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*state_.credential_expiry - base_time_).count());
  }
  published_deadline_.store(deadline);
}

Result<void> FilterContext::activate_filtering(const std::optional<Intent>& intent, const SecretText& access_token) {
  // These change before the state lock is taken. Queries in flight then end in SERVFAIL, and a
  // profile call still at work for the previous session finds its epoch outdated.
  running_.store(false);
  verified_.store(false);
  epoch_.fetch_add(1);
  if (!intent) {
    deactivate_filtering();
    return ok();
  }
  if (!is_valid_filter_intent(*intent)) {
    deactivate_filtering();
    return fail("invalid_profile", "filter intent breaks the identifier rules");
  }
  {
    std::unique_lock lock(state_lock_);
    reset_state(state_);
    // A pending choice of categories takes precedence over the stored one.
    state_.desired = intent->pending ? *intent->pending : intent->categories;
    state_.status = Status::loading;
    state_.intent = *intent;
    state_.access_token = access_token;
    publish_filter_snapshot();
  }
  {
    std::lock_guard lock(forwarder_lock_);
    // A forwarder that already runs is kept, so activating again does not change its port.
    if (!forwarder_) {
      ForwarderSettings fs;
      fs.address = settings_.listen_address;
      fs.port = settings_.listen_port;
      // The forwarder ends before the context does (deactivation or the destructor stop it).
      auto started = LoopbackForwarder::start(fs, [this](std::span<const std::uint8_t> q) { return handle_dns_query(q); });
      if (!started) return std::unexpected(started.error());
      forwarder_ = std::move(*started);
    }
  }
  // Set last, once the state and the forwarder are in place; until then queries get SERVFAIL.
  // Filtering still counts as inactive until ensure_filter_profile has verified it.
  running_.store(true);
  return ok();
}

Result<void> FilterContext::ensure_filter_profile(std::uint64_t luid, Ipv4 tunnel_address,
                                                  const std::function<bool()>& cancelled) {
  if (cancelled() || !running_.load()) return fail("operation_cancelled");
  if (!tunnel_path_ok(luid)) return fail("dns_unavailable", "resolver not protected through the tunnel");
  // Taken before waiting for the lock, so a deactivation during the wait is noticed right after
  // it.
  const std::uint64_t epoch = epoch_.load();
  // Held for writing through the API call and the verification, so forwarded queries wait until
  // the outcome is known. Cancellation is checked only between these steps.
  std::unique_lock lock(state_lock_);
  if (cancelled() || epoch_.load() != epoch) return fail("operation_cancelled");

  state_.tunnel = FilterTunnel{luid, tunnel_address};
  // Built anew for each tunnel, because the connections are bound to the tunnel's own address.
  auto client = build_filter_api_client(deps_.connector, settings_, tunnel_address);
  if (!client) return std::unexpected(client.error());
  state_.client = std::move(*client);

  const SysTime now = deps_.clock.system_now();
  // A credential with more than 15 s left is reused: at 16 s no profile is requested, at 15 s a
  // new one is.
  if (!state_.dns_token || !state_.credential_expiry || *state_.credential_expiry - now <= 15s) {
    auto reply = call_filter_profile_api(state_, settings_, kEnsurePath, ApiMethod::post, std::nullopt, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (auto taken = apply_filter_reply(state_, *reply, true); !taken) return taken;
    const Intent& intent = *state_.intent;
    state_.desired = intent.pending ? *intent.pending : state_.applied ? *state_.applied : Categories{};
  }
  if (!state_.available) return fail("filter_unavailable", "the resolver cannot filter this profile");
  if (auto verified = verify_filter_categories(environment(), state_); !verified) return verified;
  // A last check before success is recorded: the session may have ended during the exchanges, and
  // verified_ must not be set for it.
  if (cancelled() || epoch_.load() != epoch) return fail("operation_cancelled");

  verified_.store(true);
  state_.status = Status::applied;
  state_.error.reset();
  state_.renewal_backoff = 1s;
  publish_filter_snapshot();
  return ok();
}

void FilterContext::deactivate_filtering() {
  running_.store(false);
  verified_.store(false);
  epoch_.fetch_add(1);
  std::unique_ptr<LoopbackForwarder> forwarder;
  {
    std::lock_guard lock(forwarder_lock_);
    forwarder = std::move(forwarder_);
  }
  // Stopped with neither lock held, because a worker may still be waiting for the state lock in
  // handle_dns_query.
  if (forwarder) forwarder->stop();
  std::unique_lock lock(state_lock_);
  reset_state(state_);
  state_.access_token.reset();
  state_.intent.reset();
  state_.desired = Categories{};
  state_.status = Status::off;
  publish_filter_snapshot();
}

void FilterContext::store_filter_access_token(const SecretText& access_token) {
  if (!running_.load()) return;
  std::unique_lock lock(state_lock_);
  state_.access_token = access_token;
}

// Uses only published values, never the state lock, so a long DNS exchange cannot hold it up. The
// cheap tests come first and the system's routing is asked last.
bool FilterContext::is_filtering_active_for(std::uint64_t luid) {
  const std::uint64_t tunnel = published_tunnel_.load();
  if (tunnel == 0 || tunnel != luid || !running_.load() || !verified_.load()) return false;
  if (millis_since_base() >= published_deadline_.load()) return false;
  return tunnel_path_ok(tunnel);
}

Snapshot FilterContext::describe_filter_state(bool phase_is_protected) {
  Snapshot copy;
  {
    std::lock_guard lock(snapshot_lock_);
    copy = snapshot_;
  }
  // Worked out at the time of the call, because the credential can expire or the route change
  // without a new snapshot being published.
  copy.active = phase_is_protected && is_filtering_active_for(published_tunnel_.load());
  return copy;
}

RenewalPass FilterContext::rotate_dns_token() {
  if (!running_.load()) return RenewalPass::not_running;
  std::unique_lock lock(state_lock_, std::try_to_lock);
  if (!lock) {
    // Forwarded queries hold the lock for reading for a whole DoH exchange; under steady traffic the
    // try can fail on every pass. Close to expiry the renewal waits its turn instead (bounded), and the
    // lock holds new readers back while it waits.
    const std::uint64_t deadline = published_deadline_.load();
    const std::uint64_t now = millis_since_base();
    const auto urgent = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(settings_.urgent_renewal_left).count());
    // Written as a sum because the deadline may already have passed, and an unsigned difference
    // would then wrap. Without a credential there is nothing close to expiry to wait for.
    if (deadline == 0 || deadline > now + urgent) return RenewalPass::lock_busy;
    if (!state_lock_.try_lock_for(settings_.urgent_lock_wait)) return RenewalPass::lock_busy;
    // The timed try already holds the lock, so it is adopted; locking again here would block
    // forever.
    lock = std::unique_lock(state_lock_, std::adopt_lock);
    // Filtering may have been switched off during the wait.
    if (!running_.load()) return RenewalPass::not_running;
  }
  if (!state_.tunnel) return RenewalPass::no_tunnel;
  if (!tunnel_path_ok(state_.tunnel->luid)) {
    verified_.store(false);
    return RenewalPass::path_lost;
  }
  const SysTime now = deps_.clock.system_now();
  // A credential stored with the full 120 s is therefore due after half its life, which leaves
  // time for several attempts.
  if (state_.credential_expiry && *state_.credential_expiry - now > 60s) return RenewalPass::not_due;
  if (now - state_.last_renewal_attempt < state_.renewal_backoff) return RenewalPass::not_due;

  // Recorded before the call, so a failed attempt also starts the waiting time.
  state_.last_renewal_attempt = now;
  const std::optional<Categories> applied_before = state_.applied;
  const std::optional<std::uint64_t> revision_before = state_.revision;
  auto reply = call_filter_profile_api(state_, settings_, kRotatePath, ApiMethod::post, std::nullopt, std::nullopt);
  Result<void> taken = reply ? apply_filter_reply(state_, *reply, true) : Result<void>(std::unexpected(reply.error()));
  if (!taken) {
    // Repeated failures from 1 s give waits of 2, 4, 8, 16 and then 30 s.
    state_.renewal_backoff = std::min<std::chrono::seconds>(state_.renewal_backoff * 2, 30s);
    state_.error = std::string(kRenewalFailedText);
    // A failed renewal alone does not end filtering; the old credential serves until it has
    // expired.
    if (!state_.credential_expiry || *state_.credential_expiry <= now) {
      verified_.store(false);
      state_.status = Status::unavailable;
    }
    publish_filter_snapshot();
    return RenewalPass::failed;
  }
  state_.rotations += 1;
  state_.renewal_backoff = 1s;
  // The earlier verification covered the old categories and revision. If the renewal brought
  // others, or the resolver can no longer filter, it is withdrawn, and the applied status just set
  // by apply_filter_reply is replaced.
  if (!state_.available || state_.applied != applied_before || state_.revision != revision_before) {
    verified_.store(false);
    state_.status = Status::unavailable;
  }
  publish_filter_snapshot();
  return RenewalPass::renewed;
}

std::optional<std::uint16_t> FilterContext::forwarder_port() {
  std::lock_guard lock(forwarder_lock_);
  if (!forwarder_) return std::nullopt;
  return forwarder_->port();
}

// The callback runs with the lock held for writing, so it must not call a method that takes the
// state lock, or it would block itself.
void FilterContext::inspect_state(const std::function<void(const FilterState&)>& look) {
  std::unique_lock lock(state_lock_);
  look(state_);
}

}  // namespace vuvo::filtering
