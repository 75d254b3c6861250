#pragma once
// FilterContext: the one process-wide object of DNS filtering. It holds the filtering state behind
// its reader-writer lock, the published Snapshot, the flags and deadlines other threads read without
// a lock, the loopback forwarder, and the token renewal thread.
//
// Lock order: state lock, then snapshot lock. The forwarder slot's lock is never held together with
// the state lock, and the forwarder's threads are joined with no lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "dns_filtering/dns_filtering.h"
#include "filtering/dns_message.h"
#include "filtering/fair_shared_mutex.h"
#include "filtering/filter_settings.h"
#include "filtering/filter_state.h"
#include "filtering/forwarder.h"
#include "platform/clock.h"
#include "platform/https.h"
#include "platform/random.h"
#include "support/error.h"

namespace vuvo::filtering {

// What filtering asks of the firewall and the routing table. The service adapts its firewall module
// and interface tables to it; tests pass a fake.
class FilterNetwork {
 public:
  virtual ~FilterNetwork() = default;
  // The guard base, the current-endpoint and the tunnel-interface filters all exist (an error counts
  // as not complete).
  virtual Result<bool> is_tunnel_protection_complete() = 0;
  // The interface index of a LUID; nullopt when it does not convert.
  virtual std::optional<std::uint32_t> interface_index(std::uint64_t luid) = 0;
  // The index of the best interface towards the address; nullopt when the lookup fails.
  virtual std::optional<std::uint32_t> best_interface(Ipv4 destination) = 0;
};

struct FilterDependencies {
  const platform::Clock& clock;
  platform::HttpsConnector& connector;
  platform::Random& random;
  FilterNetwork& network;
};

// What the DoH exchange and the category check need besides the state.
struct FilterEnvironment {
  const platform::Clock& clock;
  platform::Random& random;
  FilterNetwork& network;
  const FilterSettings& settings;
};

// The user texts of failures.
inline constexpr std::string_view kRenewalFailedText = "DNS credential renewal unavailable";
inline constexpr std::string_view kConflictText = "Profile changed. Review and retry.";
inline constexpr std::string_view kSignInText = "Sign in to update filtering.";
inline constexpr std::string_view kProfileUnavailableText = "Filtering profile unavailable. Retry.";
inline constexpr std::string_view kUpdateConflictText =
    "Profile changed. Review the current applied settings and retry.";
inline constexpr std::string_view kUpdateFailedText = "Filter update failed. Previous applied settings remain.";

// The outcome of one renewal pass, for the loop's tests.
enum class RenewalPass {
  not_running,  // filtering is off
  lock_busy,    // the state lock was held (and the credential not close to expiry, or the wait ran out)
  no_tunnel,
  path_lost,    // protection incomplete or the resolver not routed through the tunnel: verified cleared
  not_due,      // more than 60 s left, or the back-off has not passed
  renewed,
  failed,
};

class FilterContext {
 public:
  // Creates the context; with start_renewal_thread the renewal loop runs once a second for the
  // context's life (tests drive rotate_dns_token() by hand instead).
  static std::shared_ptr<FilterContext> create(FilterDependencies deps, FilterSettings settings,
                                               bool start_renewal_thread = true);
  ~FilterContext();
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;

  // --- connection manager --------------------------------------------------------------------
  // Errors "invalid_profile", "proxy_unavailable".
  Result<void> activate_filtering(const std::optional<Intent>& intent, const SecretText& access_token);
  // Errors "operation_cancelled", "dns_unavailable", "filter_unavailable", "filter_verification_failed",
  // the DoH exchange's codes and those of the profile API.
  Result<void> ensure_filter_profile(std::uint64_t luid, Ipv4 tunnel_address,
                                     const std::function<bool()>& cancelled);
  void deactivate_filtering();
  void store_filter_access_token(const SecretText& access_token);
  Snapshot describe_filter_state(bool phase_is_protected);
  bool is_filtering_active_for(std::uint64_t luid);
  // Read without a lock by tunnel DNS and the load handler.
  bool running() const { return running_.load(); }

  // --- profile load and update (worker threads) ----------------------------------------------
  Result<void> load_filter_profile(const Intent& intent, const SecretText& access_token);
  Result<void> update_filter_profile(const Categories& categories, std::uint64_t expected_revision,
                                     const SecretText& access_token);
  void record_filter_failure(std::string_view code);

  // --- renewal and forwarding ------------------------------------------------------------------
  RenewalPass rotate_dns_token();
  DnsBytes handle_dns_query(std::span<const std::uint8_t> query);

  // For tests: the running forwarder's port, and the state under the writer lock.
  std::optional<std::uint16_t> forwarder_port();
  bool verified() const { return verified_.load(); }
  void inspect_state(const std::function<void(const FilterState&)>& look);

 private:
  struct RenewalThread;
  FilterContext(FilterDependencies deps, FilterSettings settings);
  FilterEnvironment environment();
  std::uint64_t millis_since_base() const;
  bool tunnel_path_ok(std::uint64_t luid);
  // Both under the state lock held for writing.
  Result<void> apply_filter_reply(FilterState& state, service_protocol::FilterProfileReply& reply,
                                  bool take_credential);
  void publish_filter_snapshot();
  void reset_state(FilterState& state);
  void drop_connection_secrets(FilterState& state);

  FilterDependencies deps_;
  const FilterSettings settings_;
  const std::chrono::system_clock::time_point base_time_;

  FairSharedMutex state_lock_;
  FilterState state_;

  std::mutex snapshot_lock_;
  Snapshot snapshot_;

  std::atomic<std::uint64_t> published_tunnel_{0};
  std::atomic<std::uint64_t> published_deadline_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> verified_{false};

  std::mutex forwarder_lock_;
  std::unique_ptr<LoopbackForwarder> forwarder_;

  std::shared_ptr<RenewalThread> renewal_;
};

// The DoH exchange (RFC 8484 POST) with the state read under the caller's lock. Errors:
// "dns_unavailable" for a failure of the path or the credential (no tunnel, protection incomplete,
// resolver not routed through the tunnel, expired credential, transport failure, a status other than
// 200 and the per-query rejections below, wrong content type, revision or filtering headers);
// "invalid_dns_message" for a query we will not send, a query the resolver refused for its content
// (400, 413, 415) or an answer body that is not a DNS answer to it.
Result<DnsBytes> query_doh(const FilterEnvironment& env, const FilterState& state,
                           std::span<const std::uint8_t> query);

// One probe per category through query_doh: NXDOMAIN for a category that is on, NOERROR for one that
// is off. Errors "profile_unavailable" (nothing applied), "filter_verification_failed", and those of
// query_doh.
Result<void> verify_filter_categories(const FilterEnvironment& env, const FilterState& state);

// The worker side of the pipe operations: run the flow, record a failure other than
// "operation_cancelled", and after an update flush the resolver cache. The caller releases its
// filter-operation slot afterwards.
Result<void> run_load_filter_profile_job(FilterContext& context, const Intent& intent,
                                         const SecretText& access_token);
Result<void> run_update_filter_profile_job(FilterContext& context, const Categories& categories,
                                           std::uint64_t expected_revision, const SecretText& access_token,
                                           const std::function<void()>& flush_resolver_cache);

}  // namespace vuvo::filtering
