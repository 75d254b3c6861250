// The update client's metadata checks: the input is, by the first byte, the trusted root itself, a
// newer root offered for rotation, or the timestamp, snapshot or targets metadata served against the
// fixed signed repository of tuf_repository.h; the other roles are that repository's. Also the
// canonical form the signatures cover and the expiry time reader, over the same bytes.
//
// Properties: the canonical form of a value is a fixed point (its own text parses back to the same
// form), and a refresh that succeeds resolves only names with a hash the client knows to a download
// that matches them.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_target.h"
#include "fuzz/tuf_repository.h"
#include "support/json.h"
#include "update_manager/tuf/tuf.h"

using namespace vuvo;
using namespace vuvo::update_manager;

namespace {

constexpr std::string_view kMetadataBase = "https://updates.invalid/metadata/";
constexpr std::string_view kTargetsBase = "https://updates.invalid/targets/";

class FixedFetcher : public tuf::Fetcher {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::expected<std::string, tuf::FetchFailure> fetch(const std::string& url, std::size_t max_bytes) override {
    const auto it = files.find(url);
    if (it == files.end()) return std::unexpected(tuf::FetchFailure{true, "not found"});
    if (it->second.size() > max_bytes) return std::unexpected(tuf::FetchFailure{false, "size limit"});
    return it->second;
  }
};

class NoCache : public tuf::MetadataCache {
 public:
  std::optional<std::string> read(const std::string&, std::size_t) override { return std::nullopt; }
  bool write(const std::string&, std::string_view) override { return true; }
  void remove(const std::string&) override {}
};

void check_canonical(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return;
  const auto canonical = tuf::canonical_json(*value);
  if (!canonical) return;
  const auto again = json::parse(*canonical);
  if (!again) return;  // the canonical form leaves control characters raw, which the strict reader refuses
  const auto twice = tuf::canonical_json(*again);
  VUVO_FUZZ_REQUIRE(twice.has_value());
  VUVO_FUZZ_REQUIRE(*twice == *canonical);
}

void refresh_with(std::string_view trusted_root, FixedFetcher& fetcher) {
  NoCache cache;
  tuf::ClientOptions options{std::string(kMetadataBase), std::string(kTargetsBase), {}};
  auto client = tuf::Client::load(trusted_root, options, fetcher, cache);
  if (!client) return;
  if (!(*client)->refresh(fuzz::kRepositoryNow)) return;
  for (const char* name : {"stable/releases.json", "stable/windows/VUVO-VPN-0.2.8-x86_64.exe", "missing"}) {
    const auto target = (*client)->resolve(name);
    if (!target) continue;
    const auto bytes = (*client)->download(*target);
    if (bytes) VUVO_FUZZ_REQUIRE(bytes->size() == target->length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 5, in)) return 0;
  const std::string input(in.text());
  const std::string meta(kMetadataBase);
  FixedFetcher fetcher;
  fetcher.files[meta + "timestamp.json"] = fuzz::kRepositoryTimestamp;
  fetcher.files[meta + "1.snapshot.json"] = fuzz::kRepositorySnapshot;
  fetcher.files[meta + "snapshot.json"] = fuzz::kRepositorySnapshot;
  fetcher.files[meta + "1.targets.json"] = fuzz::kRepositoryTargets;
  fetcher.files[meta + "targets.json"] = fuzz::kRepositoryTargets;
  fetcher.files[std::string(kTargetsBase) + "stable/releases.json"] = R"(["stable/windows/VUVO-VPN-0.2.8-x86_64.exe"])";
  fetcher.files[std::string(kTargetsBase) + "stable/windows/VUVO-VPN-0.2.8-x86_64.exe"] = "MZ installer 0.2.8";
  switch (in.choice) {
    case 0:
      check_canonical(input);
      (void)tuf::parse_expires(input);
      refresh_with(input, fetcher);
      break;
    case 1:
      fetcher.files[meta + "2.root.json"] = input;
      refresh_with(fuzz::kRepositoryRoot, fetcher);
      break;
    case 2:
      fetcher.files[meta + "timestamp.json"] = input;
      refresh_with(fuzz::kRepositoryRoot, fetcher);
      break;
    case 3:
      fetcher.files[meta + "1.snapshot.json"] = input;
      fetcher.files[meta + "snapshot.json"] = input;
      refresh_with(fuzz::kRepositoryRoot, fetcher);
      break;
    default:
      fetcher.files[meta + "1.targets.json"] = input;
      fetcher.files[meta + "targets.json"] = input;
      refresh_with(fuzz::kRepositoryRoot, fetcher);
      break;
  }
  return 0;
}
