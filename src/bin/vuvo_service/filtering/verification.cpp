/*
 * Checks that filtering really follows the applied categories: one A query per category goes out
 * through query_doh, and the first wrong answer or failed query ends the check.
 */
#include "endpoint_dns/dns_message.h"
#include "filtering/filter_context.h"

namespace vuvo::filtering {

Result<void> verify_filter_categories(const FilterEnvironment& env, const FilterState& state) {
  if (!state.applied) return fail("profile_unavailable", "no applied categories");
  const Categories& c = *state.applied;
  // The order must match settings.probe_names. With ads on and tracking off, probe 0 must answer
  // NXDOMAIN (3) and probe 1 NOERROR (0).
  const bool on[6] = {c.ads, c.tracking, c.malware, c.gambling, c.adult_content, c.social_media};
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint8_t id[2];
    env.random.fill(id);
    const DnsBytes query =
        endpoint_dns::build_a_query(static_cast<std::uint16_t>(id[0] << 8 | id[1]), env.settings.probe_names[i]);
    auto answer = query_doh(env, state, query);
    // A query that got no answer keeps its own error code, apart from filter_verification_failed.
    if (!answer) return std::unexpected(answer.error());
    // Only NXDOMAIN counts as blocked: an empty or redirecting NOERROR answer is not filtering.
    const std::uint8_t expected = on[i] ? kRcodeNxDomain : kRcodeNoError;
    if (dns_rcode(*answer) != expected) {
      return fail("filter_verification_failed", "probe " + std::to_string(i) + " answered RCODE " +
                                                    std::to_string(dns_rcode(*answer)));
    }
  }
  return ok();
}

}  // namespace vuvo::filtering
