/*
 * Lets one filter context serve two interfaces, each call being passed straight on. Since both
 * sides reach the same context, a deactivation through one is seen through the other.
 */
#pragma once
// The process-wide DNS-filtering context as tunnel DNS and the connection manager reach it.
#include <memory>

#include "dns/tunnel_dns.h"
#include "filtering/filter_context.h"
#include "services/tunnel_services_impl.h"

namespace vuvo::services {

class FilterContextBinding final : public dns::FilteringControl, public FilteringAccess {
 public:
  // `context` must not be null: the methods use it without a check.
  explicit FilterContextBinding(std::shared_ptr<filtering::FilterContext> context)
      : context_(std::move(context)) {}

  bool running() override { return context_->running(); }
  bool is_filtering_active_for(std::uint64_t luid) override {
    return context_->is_filtering_active_for(luid);
  }
  Result<void> ensure_filter_profile(std::uint64_t luid, Ipv4 tunnel_address,
                                     const dns::CancelTest& cancelled) override {
    return context_->ensure_filter_profile(luid, tunnel_address, cancelled);
  }

  Snapshot describe_filter_state(bool protected_path) override {
    return context_->describe_filter_state(protected_path);
  }
  void deactivate_filtering() override { context_->deactivate_filtering(); }

 private:
  // Shared ownership keeps the context alive for as long as this binding exists, even if its
  // creator lets go earlier.
  std::shared_ptr<filtering::FilterContext> context_;
};

}  // namespace vuvo::services
