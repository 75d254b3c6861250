// The pipe-initiated profile load and update, and the recording of their failures.
#include <mutex>

#include "filtering/filter_context.h"

namespace vuvo::filtering {

// Holds state_lock_ for the whole exchange: stores the intent and token, builds a new client, then
// sends a POST and a GET. An error return can leave state_ partly changed;
// run_load_filter_profile_job then records the failure, unless it was a cancellation.
Result<void> FilterContext::load_filter_profile(const Intent& intent, const SecretText& access_token) {
  // While filtering serves a connection the connection's own profile stays as it is.
  if (running_.load()) return ok();
  // Read before the wait for state_lock_, so a change of epoch_ during that wait counts as a
  // cancellation too.
  const std::uint64_t epoch = epoch_.load();
  std::unique_lock lock(state_lock_);
  state_.intent = intent;
  state_.access_token = access_token;
  auto client = build_filter_api_client(deps_.connector, settings_, std::nullopt);
  if (!client) return std::unexpected(client.error());
  state_.client = std::move(*client);

  // The POST goes before the GET and the replies are applied in that order, so the profile read
  // last has the final word.
  auto ensured = call_filter_profile_api(state_, settings_, kEnsurePath, ApiMethod::post, std::nullopt, std::nullopt);
  if (!ensured) return std::unexpected(ensured.error());
  if (epoch_.load() != epoch) return fail("operation_cancelled");
  (void)apply_filter_reply(state_, *ensured, false);

  auto profile = call_filter_profile_api(state_, settings_, kProfilePath, ApiMethod::get, std::nullopt, std::nullopt);
  if (!profile) return std::unexpected(profile.error());
  (void)apply_filter_reply(state_, *profile, false);

  // A pending choice in the intent wins over the applied categories, and those win over a default
  // Categories. With nothing pending and only ads applied, desired becomes ads alone.
  state_.desired = intent.pending ? *intent.pending : state_.applied ? *state_.applied : Categories{};
  drop_connection_secrets(state_);
  publish_filter_snapshot();
  return ok();
}

Result<void> FilterContext::update_filter_profile(const Categories& categories, std::uint64_t expected_revision,
                                                  const SecretText& access_token) {
  const std::uint64_t epoch = epoch_.load();
  {
    // The next poll shows the request at once, before the exchange.
    std::lock_guard snapshot(snapshot_lock_);
    snapshot_.desired = categories;
    snapshot_.status = Status::pending;
  }
  // Taken after snapshot_lock_ is released: this wait can last as long as another flow's exchange,
  // and the snapshot already shows the request meanwhile.
  std::unique_lock lock(state_lock_);
  state_.desired = categories;
  state_.status = Status::pending;
  state_.access_token = access_token;
  // A client already in state_ is reused; one is built only when there is none.
  if (!state_.client) {
    auto client = build_filter_api_client(deps_.connector, settings_, std::nullopt);
    if (!client) return std::unexpected(client.error());
    state_.client = std::move(*client);
  }

  auto reply = call_filter_profile_api(state_, settings_, kProfilePath, ApiMethod::put, categories, expected_revision);
  // Checked before the reply is looked at, so a failure after a cancellation is returned as
  // operation_cancelled and run_update_filter_profile_job records nothing.
  if (epoch_.load() != epoch) return fail("operation_cancelled");
  if (!reply) {
    const bool conflict = reply.error().code == "profile_conflict";
    if (conflict) {
      // After a conflict the current profile is read back into state_. If that read fails too, the
      // conflict is still the error returned.
      auto current =
          call_filter_profile_api(state_, settings_, kProfilePath, ApiMethod::get, std::nullopt, std::nullopt);
      if (current) (void)apply_filter_reply(state_, *current, false);
    }
    // Set again after the read-back, so that the requested categories stay in desired beside the
    // error.
    state_.desired = categories;
    state_.status = Status::error;
    state_.error = std::string(conflict ? kUpdateConflictText : kUpdateFailedText);
    publish_filter_snapshot();
    return std::unexpected(reply.error());
  }
  (void)apply_filter_reply(state_, *reply, false);
  // The probes compare with state_.applied, so they run after the reply has been applied. A pass
  // leaves verified_ as it was.
  if (running_.load()) {
    if (auto verified = verify_filter_categories(environment(), state_); !verified) {
      verified_.store(false);
      state_.status = Status::unavailable;
      publish_filter_snapshot();
      return verified;
    }
  }
  state_.status = Status::applied;
  if (!running_.load()) drop_connection_secrets(state_);
  publish_filter_snapshot();
  return ok();
}

// Takes state_lock_ itself, so it is called once the flow has returned and released the lock, as
// both job functions do.
void FilterContext::record_filter_failure(std::string_view code) {
  std::unique_lock lock(state_lock_);
  state_.status = Status::error;
  if (code == "profile_conflict") {
    state_.error = std::string(kConflictText);
  } else if (code == "session_rejected") {
    state_.error = std::string(kSignInText);
  } else {
    state_.error = std::string(kProfileUnavailableText);
  }
  if (!running_.load()) drop_connection_secrets(state_);
  publish_filter_snapshot();
}

Result<void> run_load_filter_profile_job(FilterContext& context, const Intent& intent,
                                         const SecretText& access_token) {
  Result<void> result = context.load_filter_profile(intent, access_token);
  if (!result && result.error().code != "operation_cancelled") context.record_filter_failure(result.error().code);
  return result;
}

Result<void> run_update_filter_profile_job(FilterContext& context, const Categories& categories,
                                           std::uint64_t expected_revision, const SecretText& access_token,
                                           const std::function<void()>& flush_resolver_cache) {
  Result<void> result = context.update_filter_profile(categories, expected_revision, access_token);
  if (!result && result.error().code != "operation_cancelled") context.record_filter_failure(result.error().code);
  // Runs after success, failure and cancellation alike; an empty function is skipped.
  if (flush_resolver_cache) flush_resolver_cache();
  return result;
}

}  // namespace vuvo::filtering
