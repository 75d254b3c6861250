/*
 * Builds a list of well-formed requests in which a request's position equals its variant index, so
 * a test can look one up by operation type. The validation tests take an entry, change a field and
 * check which class of refusal follows, so an entry that stops being valid upsets many of their
 * rows at once. A call builds new objects, so a test may alter what it gets without affecting
 * another.
 */
#pragma once
// One valid request per operation, with every field set away from its default, for the round-trip and
// validation tests.
#include <string>
#include <vector>

#include "service_protocol/request.h"

namespace vuvo::service_protocol::testing {

inline const std::string kLocA = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kLocB = "loc_bbbbbbbbbbbbbbbbbbbbbbbb";
// After the prefix come 24 characters that mix digits, letters, an underscore and a hyphen, all of
// which the id check has to accept.
inline const std::string kLocC = "loc_0123456789_-abcdefghijkl";
inline const std::string kPort = "port_ABCDEFGHIJKLMNOPQRSTUVWX";
inline const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";  // 43 id characters
inline const std::string kDigest = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
inline const std::string kInstallation = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kProfile = "profile_0123456789abcdef0123456789abcdef";
// The fake clock starts at 1'700'000'000 s.
inline constexpr std::uint64_t kLater = 1'700'000'600;

inline Intent sample_intent() {
  Intent intent;
  intent.installation_id = kInstallation;
  intent.profile_id = kProfile;
  intent.revision = 7;
  intent.categories.ads = true;
  intent.categories.malware = true;
  Categories pending;
  pending.social_media = true;
  intent.pending = pending;
  return intent;
}

inline DnsConfiguration custom_dns() {
  DnsConfiguration dns;
  dns.mode = DnsMode::custom;
  dns.custom = CustomDnsConfig{*parse_ipv4("1.1.1.1"), *parse_ipv4("9.9.9.9")};
  return dns;
}

// Indexed like ServiceRequest.
inline std::vector<ServiceRequest> sample_requests() {
  std::vector<ServiceRequest> out;
  out.emplace_back(GetServiceStatus{});
  out.emplace_back(SetTransportPolicy{default_transport_policy()});
  out.emplace_back(GetEverydayBehavior{});
  out.emplace_back(ConfigureEverydayBehavior{true, true});
  out.emplace_back(GetGuardedControlAddress{});
  out.emplace_back(BeginUpdateGuard{"1.2.3-rc.1+build.5", kDigest});
  out.emplace_back(GetUpdateGuard{});
  out.emplace_back(PrepareUpdateStop{});
  out.emplace_back(CancelUpdateGuard{});
  out.emplace_back(DisableUpdateProtection{});
  out.emplace_back(UpdateSessionRefresh{SecretText(kToken)});
  // U+3000 in front and U+00A0 at the end are white space outside ASCII, and the quotes and the
  // backslash need escaping in JSON.
  out.emplace_back(UpdateSessionLogin{SecretText("\xE3\x80\x80 my account key \"quoted\" \\ \xC2\xA0")});
  // Exactly two different ids are required, and deny_outer stays false because true is refused.
  out.emplace_back(StartThroughputTest{
      {kLocA, kLocB}, SecretText(kToken), SecretText("speed-credential-0123456789"), kLater, false});
  out.emplace_back(CancelThroughputTest{});
  out.emplace_back(GetThroughputTestState{});
  out.emplace_back(GetConnectionState{});
  out.emplace_back(GetBackendCapabilities{});
  out.emplace_back(ConfigureMultiHop{kLocB});
  // A port id is refused with tcp and automatic, and filtering is refused together with custom
  // DNS, hence udp and a default DnsConfiguration here.
  out.emplace_back(
      Connect{kLocA, ConnectionMode::udp, kPort, SecretText(kToken), DnsConfiguration{}, sample_intent()});
  out.emplace_back(LoadDnsFilterProfile{sample_intent(), SecretText(kToken)});
  // The revision is 2^64 - 1, which a reader going through a double would round to 2^64.
  out.emplace_back(UpdateDnsFilterProfile{Categories{true, false, true, false, true, false},
                                          18446744073709551615ull, SecretText(kToken)});
  out.emplace_back(GetDnsFilterState{});
  out.emplace_back(SetDnsConfiguration{custom_dns()});
  out.emplace_back(TestDns{});
  out.emplace_back(Disconnect{});
  out.emplace_back(StartFastestServerTest{{kLocA, kLocB, kLocC}, SecretText(kToken)});
  out.emplace_back(CancelFastestServerTest{});
  out.emplace_back(GetFastestServerTestState{});
  out.emplace_back(RetryRotation{SecretText(kToken)});
  out.emplace_back(ConfigureRotation{true, 45, {kLocA, kLocB, kLocC}});
  out.emplace_back(RenewAccessToken{SecretText(kToken)});
  return out;
}

}  // namespace vuvo::service_protocol::testing
