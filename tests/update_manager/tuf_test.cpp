// Our TUF client against repositories signed by @tufjs/models and served over HTTPS on loopback, each
// attack a scenario of repository states; the tuf-js client judges the same states as a cross-check.
#include "update_manager/tuf/tuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "fixtures/update_host/update_host.h"
#include "platform/https.h"
#include "support/files.h"
#include "update_manager/update_host.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::UpdateHost;
using testing::UpdateRepo;
using tuf::FailureClass;

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* class_name(std::optional<FailureClass> failure) {
  if (!failure) return "accepted";
  switch (*failure) {
    case FailureClass::invalid: return "invalid";
    case FailureClass::signature: return "signature";
    case FailureClass::rollback: return "rollback";
    case FailureClass::expired: return "expired";
    case FailureClass::mismatch: return "mismatch";
    case FailureClass::transport: return "transport";
  }
  return "?";
}

// Our client over the host, with one cache folder across the refreshes of a test.
class OurClient {
 public:
  explicit OurClient(UpdateHost& host) : host_(host) {
    platform::HttpsClientSettings settings;
    auto url = parse_update_host(host.base_url());
    settings.host = url->host;
    settings.port = url->port;
    settings.pinned_address = "127.0.0.1";
    settings.ca_file = host.ca_file();
    client_ = std::move(*platform::make_https_connector()->open(settings));
    fetcher_ = std::make_unique<HttpsFetcher>(*client_, *url);
    cache_ = tuf::folder_cache(cache_dir_.path());
  }

  // Refresh, then (unless target is "-") resolve and download it. The failure class, or nothing.
  std::optional<FailureClass> run(const std::string& trusted_root, const std::string& target, std::string* bytes = nullptr) {
    tuf::ClientOptions options{host_.base_url() + "/metadata/", host_.base_url() + "/targets/", {}};
    auto client = tuf::Client::load(trusted_root, options, *fetcher_, *cache_);
    if (!client) return client.error().failure;
    last_root_version = (*client)->root_version();
    if (auto refreshed = (*client)->refresh(now_unix()); !refreshed) {
      last_message = refreshed.error().message;
      return refreshed.error().failure;
    }
    last_root_version = (*client)->root_version();
    if (target == "-") return std::nullopt;
    auto info = (*client)->resolve(target);
    if (!info) return FailureClass::invalid;
    auto downloaded = (*client)->download(*info);
    if (!downloaded) {
      last_message = downloaded.error().message;
      return downloaded.error().failure;
    }
    if (bytes) *bytes = *downloaded;
    return std::nullopt;
  }

  const fs::path& cache_dir() const { return cache_dir_.path(); }
  std::uint64_t last_root_version = 0;
  std::string last_message;

 private:
  UpdateHost& host_;
  testing::TempFolder cache_dir_;
  std::unique_ptr<platform::HttpsClient> client_;
  std::unique_ptr<HttpsFetcher> fetcher_;
  std::unique_ptr<tuf::MetadataCache> cache_;
};

const std::string kTarget = "stable/windows/VUVO-VPN-0.2.8-x86_64.exe";

json installer(json extra = json::object()) {
  json file = {{"name", kTarget}, {"content", "MZ installer bytes"}};
  file.update(extra);
  return file;
}

json base(json files = json::array({installer()})) { return UpdateRepo::base_layout(std::move(files)); }

// Raises every role's version (the next publication of the same repository).
json next(json layout, int version) {
  layout["timestamp"]["version"] = version;
  layout["snapshot"]["version"] = version;
  layout["targets"]["version"] = version;
  return layout;
}

json tampered(json layout, json tamper) {
  layout["tamper"].push_back(std::move(tamper));
  return layout;
}

json roles(const std::vector<std::string>& root_keys, int threshold, const std::string& ts = "ts") {
  return {{"root", {{"keys", root_keys}, {"threshold", threshold}}},
          {"timestamp", {{"keys", {ts}}}},
          {"snapshot", {{"keys", {"sn"}}}},
          {"targets", {{"keys", {"tg"}}}}};
}

// Root 1 by root1; root 2 with three new keys, 2 of them needed, signed by `v2_signers`; root 3 with
// three more and a new timestamp key, signed by two of root 2's keys and two of its own.
json rotated(const std::vector<std::string>& v2_signers) {
  json layout = base();
  layout["keys"].update({{"a1", "ecdsa"}, {"a2", "rsa"}, {"a3", "ed25519"}, {"b1", "ed25519"}, {"b2", "ecdsa"},
                       {"b3", "ed25519"}, {"ts3", "ed25519"}});
  layout["roots"].push_back({{"version", 2}, {"roles", roles({"a1", "a2", "a3"}, 2)}, {"signers", v2_signers}});
  layout["roots"].push_back({{"version", 3}, {"roles", roles({"b1", "b2", "b3"}, 2, "ts3")}, {"signers", {"a1", "a3", "b1", "b3"}}});
  layout["timestamp"]["signers"] = {"ts3"};
  return layout;
}

using Adjust = std::function<void(const fs::path& state, const std::vector<fs::path>& earlier)>;

struct Scenario {
  const char* what;
  std::vector<json> states;  // served one after the other to one client with one cache
  std::optional<FailureClass> expected;  // of the last state; every earlier one must be accepted
  Adjust adjust = nullptr;               // applied to the last state's files after signing
};

void overwrite(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(TufClient, AttackScenariosEndInTheirClassAndTufJsAgrees) {
  const std::string zeros(64, '0');
  const Scenario scenarios[] = {
      {"a fresh repository", {base()}, std::nullopt},
      {"the same timestamp again: nothing new, not an error", {base(), base()}, std::nullopt,
       [](const fs::path& state, const std::vector<fs::path>& earlier) {
         fs::copy(earlier[0] / "metadata", state / "metadata", fs::copy_options::overwrite_existing | fs::copy_options::recursive);
       }},
      {"a consistent-snapshot repository",
       {[] { json s = base(); s["roots"][0]["consistent_snapshot"] = true; return s; }()}, std::nullopt},
      {"a target with SHA-512 only", {base(json::array({installer({{"hashes", {"sha512"}}})}))}, std::nullopt},
      {"rotation 1 -> 3 with new keys and 2-of-3 thresholds", {rotated({"root1", "a1", "a2"})}, std::nullopt},
      {"arbitrary software: served bytes differ from the signed hash",
       {base(json::array({installer({{"served", "MZ installer BYTES"}})}))}, FailureClass::mismatch},
      {"endless data: a target longer than signed",
       {base(json::array({installer({{"served", "MZ installer bytes and then some more"}})}))}, FailureClass::transport},
      {"a target shorter than signed",
       {base(json::array({installer({{"served", "MZ"}})}))}, FailureClass::mismatch},
      {"endless data: a timestamp over its size limit",
       {tampered(base(), {{"file", "timestamp.json"}, {"op", "pad"}, {"bytes", 17000}})}, FailureClass::transport},
      {"rollback of timestamp", {next(base(), 2), [] { json s = next(base(), 2); s["timestamp"]["version"] = 1; return s; }()},
       FailureClass::rollback},
      {"rollback of snapshot under a newer timestamp",
       {next(base(), 2), [] { json s = next(base(), 2); s["timestamp"]["version"] = 3; s["snapshot"]["version"] = 1; return s; }()},
       FailureClass::rollback},
      {"rollback of targets under newer timestamp and snapshot",
       {next(base(), 2), [] { json s = next(base(), 3); s["targets"]["version"] = 1; return s; }()}, FailureClass::rollback},
      {"indefinite freeze: an expired timestamp",
       {[] { json s = base(); s["timestamp"]["expires_days"] = -1; return s; }()}, FailureClass::expired},
      {"an expired snapshot", {[] { json s = base(); s["snapshot"]["expires_days"] = -1; return s; }()}, FailureClass::expired},
      {"expired targets", {[] { json s = base(); s["targets"]["expires_days"] = -1; return s; }()}, FailureClass::expired},
      {"an expired root", {[] { json s = base(); s["roots"][0]["expires_days"] = -1; return s; }()}, FailureClass::expired},
      {"mix-and-match: targets of an earlier state under a newer snapshot", {base(), next(base(), 2)},
       FailureClass::mismatch,
       [](const fs::path& state, const std::vector<fs::path>& earlier) {
         overwrite(earlier[0] / "metadata/targets.json", state / "metadata/targets.json");
       }},
      {"a snapshot whose hash differs from the timestamp's pin",
       {[&] { json s = base(); s["timestamp"]["snapshot_pin"] = {{"hashes", {{"sha256", zeros}}}}; return s; }()},
       FailureClass::mismatch},
      {"a root 2 signed by the new keys only", {rotated({"a1", "a2"})}, FailureClass::signature},
      {"a root 2 signed by the old key only", {rotated({"root1"})}, FailureClass::signature},
      {"root 3 published as 2.root.json, signed by the old and its own keys",
       {[] {
         json s = base();
         s["keys"].update({{"b1", "ed25519"}, {"b2", "ecdsa"}, {"b3", "ed25519"}});
         s["roots"].push_back({{"version", 3}, {"roles", roles({"b1", "b2", "b3"}, 2)}, {"signers", {"root1", "b1", "b2"}}});
         return s;
       }()},
       FailureClass::rollback,
       [](const fs::path& state, const std::vector<fs::path>&) {
         fs::remove(state / "metadata/2.root.json");
         fs::rename(state / "metadata/3.root.json", state / "metadata/2.root.json");
       }},
      {"a key id signing the timestamp twice",
       {tampered(base(), {{"file", "timestamp.json"}, {"op", "duplicate_signature"}})}, FailureClass::signature},
      {"a signature that is not hex", {tampered(base(), {{"file", "timestamp.json"}, {"op", "non_hex_signature"}})},
       FailureClass::signature},
      {"a signature that does not verify", {tampered(base(), {{"file", "timestamp.json"}, {"op", "flip_signature"}})},
       FailureClass::signature},
      {"a snapshot signed by the targets key", {[] { json s = base(); s["snapshot"]["signers"] = {"tg"}; return s; }()},
       FailureClass::signature},
      {"targets signed by the snapshot key", {[] { json s = base(); s["targets"]["signers"] = {"sn"}; return s; }()},
       FailureClass::signature},
      {"a role the client does not know",
       {tampered(base(), {{"file", "timestamp.json"}, {"op", "replace"}, {"from", R"("_type":"timestamp")"}, {"to", R"("_type":"mirror")"}})},
       FailureClass::invalid},
      {"a float in a version",
       {tampered(base(), {{"file", "timestamp.json"}, {"op", "replace"}, {"from", R"("version":1,"expires")"}, {"to", R"("version":1.5,"expires")"}})},
       FailureClass::invalid},
      {"no timestamp on the host", {base()}, FailureClass::transport,
       [](const fs::path& state, const std::vector<fs::path>&) { fs::remove(state / "metadata/timestamp.json"); }},
  };

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    UpdateRepo repo;
    UpdateHost host;
    OurClient ours(host);
    std::vector<fs::path> states;
    for (const json& layout : scenario.states) states.push_back(repo.make(layout));
    if (scenario.adjust) scenario.adjust(states.back(), states);
    const std::string trusted_root = UpdateRepo::root_of(states.front());

    std::vector<bool> our_verdicts;
    for (std::size_t i = 0; i < states.size(); ++i) {
      host.serve(states[i]);
      auto failure = ours.run(trusted_root, kTarget);
      if (i + 1 < states.size()) {
        ASSERT_FALSE(failure.has_value()) << "state " << i << ": " << class_name(failure) << " " << ours.last_message;
      } else {
        EXPECT_STREQ(class_name(failure), class_name(scenario.expected)) << ours.last_message;
      }
      our_verdicts.push_back(!failure.has_value());
    }
    EXPECT_EQ(testing::tuf_js_accepts(trusted_root, kTarget, states), our_verdicts) << "tuf-js judged otherwise";
  }
}

TEST(TufClient, RotatedRootIsCachedAndTheChainIsWalkedFromTheBuiltInRoot) {
  UpdateRepo repo;
  UpdateHost host;
  OurClient ours(host);
  const auto state = repo.make(rotated({"root1", "a1", "a2"}));
  host.serve(state);
  const std::string trusted_root = UpdateRepo::root_of(state);
  ASSERT_FALSE(ours.run(trusted_root, "-").has_value()) << ours.last_message;
  EXPECT_EQ(ours.last_root_version, 3u);
  EXPECT_TRUE(fs::exists(ours.cache_dir() / "3.root.json"));

  // The host no longer serves the rotations: the cached chain still carries the client to root 3.
  fs::remove(state / "metadata/2.root.json");
  fs::remove(state / "metadata/3.root.json");
  ASSERT_FALSE(ours.run(trusted_root, kTarget).has_value()) << ours.last_message;
  EXPECT_EQ(ours.last_root_version, 3u);
}

TEST(TufClient, CachedRootPlantedWithAnotherKeyIsNotTrusted) {
  UpdateRepo real_repo;
  const auto real = real_repo.make(base());
  // The attacker's repository: same layout, its own keys, a root 2 it signed alone, and metadata
  // for an installer of its own.
  UpdateRepo attacker_repo;
  json forged = base(json::array({installer({{"content", "MZ attacker"}})}));
  forged["keys"] = {{"root1", "ed25519"}, {"ts", "ed25519"}, {"sn", "ed25519"}, {"tg", "ed25519"}};
  forged["roots"].push_back({{"version", 2}, {"roles", roles({"root1"}, 1)}, {"signers", {"root1"}}});
  const auto attack = attacker_repo.make(forged);

  UpdateHost host;
  OurClient ours(host);
  for (const char* name : {"2.root.json", "timestamp.json", "snapshot.json", "targets.json"})
    overwrite(attack / "metadata" / name, ours.cache_dir() / name);
  const std::string trusted_root = UpdateRepo::root_of(real);

  // The host serves the attacker's metadata without the root rotation: only the planted root could
  // make it pass.
  fs::remove(attack / "metadata/2.root.json");
  host.serve(attack);
  EXPECT_EQ(ours.run(trusted_root, kTarget), FailureClass::signature);
  EXPECT_EQ(ours.last_root_version, 1u);
  EXPECT_FALSE(fs::exists(ours.cache_dir() / "2.root.json"));

  // The real repository is still served and checked normally afterwards.
  host.serve(real);
  std::string bytes;
  ASSERT_FALSE(ours.run(trusted_root, kTarget, &bytes).has_value()) << ours.last_message;
  EXPECT_EQ(bytes, "MZ installer bytes");
}

// Roots 1 to `last`, each signed by the one root key it keeps (a rotation that changes nothing but
// the version, as a repository that re-signs its root every so often publishes).
json root_chain(int last) {
  json layout = base();
  for (int v = 2; v <= last; ++v)
    layout["roots"].push_back({{"version", v}, {"roles", roles({"root1"}, 1)}, {"signers", {"root1"}}});
  return layout;
}

TEST(TufClient, RootRotationsAreLimitedPerRefreshNotOverTheProductsLife) {
  UpdateRepo repo;
  UpdateHost host;
  const auto at30 = repo.make(root_chain(30));
  const auto at34 = repo.make(next(root_chain(34), 2));
  const std::string trusted_root = UpdateRepo::root_of(at30);

  // Rotated across refreshes: 29 rotations, then 4 more. The cached 29 are walked again from the
  // built-in root on every refresh, but they are not new rotations.
  OurClient across(host);
  for (const auto& state : {at30, at34, at34}) {
    host.serve(state);
    ASSERT_FALSE(across.run(trusted_root, kTarget).has_value()) << across.last_message;
  }
  EXPECT_EQ(across.last_root_version, 34u);
  EXPECT_EQ(testing::tuf_js_accepts(trusted_root, kTarget, {at30, at34}), (std::vector<bool>{true, true}));

  // From root 1 to root 34 in one go is 33 rotations, one more than a refresh fetches: that refresh
  // fails with the 32 it verified cached, and the next one goes on from them.
  OurClient fresh(host);
  host.serve(at34);
  EXPECT_EQ(fresh.run(trusted_root, kTarget), FailureClass::invalid);
  EXPECT_TRUE(fs::exists(fresh.cache_dir() / "33.root.json"));
  EXPECT_FALSE(fs::exists(fresh.cache_dir() / "34.root.json"));

  // A root planted in the middle of the cached chain, signed by a key the chain never named, breaks
  // the chain there: it is dropped and the genuine one fetched again.
  UpdateRepo attacker_repo;
  const auto forged = attacker_repo.make(root_chain(20));
  overwrite(forged / "metadata/20.root.json", fresh.cache_dir() / "20.root.json");
  ASSERT_FALSE(fresh.run(trusted_root, kTarget).has_value()) << fresh.last_message;
  EXPECT_EQ(fresh.last_root_version, 34u);
  EXPECT_EQ(files::read_file(fresh.cache_dir() / "20.root.json").value(),
            files::read_file(at34 / "metadata/20.root.json").value());
}

// A threshold of 2 is met by two keys, not by one key listed under two key ids (`*_again` below is
// the same key material again; for the ECDSA key also under its other key type name).
TEST(TufClient, ThresholdsCountDistinctKeysNotKeyIds) {
  const json same_keys = {{"root1_again", {{"same_as", "root1"}}},
                          {"ts_again", {{"same_as", "ts"}}},
                          {"sn_again", {{"same_as", "sn"}}},
                          {"tg_again", {{"same_as", "tg"}}},
                          {"a1_again", {{"same_as", "a1"}}}};
  // The layout with `role` of root 1 needing 2 of `keys`, and the role's metadata signed by `signers`.
  auto two_of = [&](const std::string& role, const std::vector<std::string>& keys,
                    const std::vector<std::string>& signers) {
    json layout = base();
    layout["keys"].update({{"ts2", "ed25519"}, {"a1", "ed25519"}, {"r2", "ecdsa"}});
    layout["keys"].update(same_keys);
    layout["roots"][0]["roles"][role] = {{"keys", keys}, {"threshold", 2}};
    if (role == "root")
      layout["roots"][0]["signers"] = signers;
    else
      layout[role]["signers"] = signers;
    return layout;
  };
  // Root 2 after a root 1 that needs 2 of root1, r2 and root1_again: signed by `signers`, itself
  // needing 2 of `own_keys`.
  auto rotation = [&](const std::vector<std::string>& signers, const std::vector<std::string>& own_keys) {
    json layout = two_of("root", {"root1", "r2", "root1_again"}, {"root1", "r2"});
    json v2_roles = roles(own_keys, own_keys.size() > 1 ? 2 : 1);
    layout["roots"].push_back({{"version", 2}, {"roles", v2_roles}, {"signers", signers}});
    return layout;
  };
  const struct {
    const char* what;
    json layout;
    std::optional<FailureClass> expected;
  } cases[] = {
      {"timestamp by two keys", two_of("timestamp", {"ts", "ts2"}, {"ts", "ts2"}), std::nullopt},
      {"timestamp by one key under two ids", two_of("timestamp", {"ts", "ts_again"}, {"ts", "ts_again"}),
       FailureClass::signature},
      {"snapshot by one key under two ids", two_of("snapshot", {"sn", "sn_again"}, {"sn", "sn_again"}),
       FailureClass::signature},
      {"targets by one key under two ids", two_of("targets", {"tg", "tg_again"}, {"tg", "tg_again"}),
       FailureClass::signature},
      {"the trusted root by one key under two ids",
       two_of("root", {"root1", "root1_again"}, {"root1", "root1_again"}), FailureClass::signature},
      {"root 2 by two old keys", rotation({"root1", "r2", "a1"}, {"a1"}), std::nullopt},
      {"root 2 by one old key under two ids", rotation({"root1", "root1_again", "a1"}, {"a1"}),
       FailureClass::signature},
      {"root 2 by one new key under two ids", rotation({"root1", "r2", "a1", "a1_again"}, {"a1", "a1_again"}),
       FailureClass::signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRepo repo;
    UpdateHost host;
    OurClient ours(host);
    const auto state = repo.make(c.layout);
    host.serve(state);
    EXPECT_STREQ(class_name(ours.run(UpdateRepo::root_of(state), kTarget)), class_name(c.expected))
        << ours.last_message;
  }
}

TEST(TufClient, TimestampOfEqualVersionWithOtherContentIsInvalid) {
  UpdateRepo repo;
  UpdateHost host;
  OurClient ours(host);
  const auto first = repo.make(base());
  host.serve(first);
  const std::string trusted_root = UpdateRepo::root_of(first);
  ASSERT_FALSE(ours.run(trusted_root, kTarget).has_value());
  // Same version 1, signed again a day later: its expiry differs.
  json later = base();
  later["timestamp"]["expires_days"] = 2;
  host.serve(repo.make(later));
  EXPECT_EQ(ours.run(trusted_root, kTarget), FailureClass::invalid);
}

TEST(TufJson, CanonicalFormSortsKeysEscapesOnlyQuoteAndBackslashAndRefusesFractions) {
  auto doc = vuvo::json::parse(R"({"b":[1,-2,true,null],"a":"q\"\\\n\u00e9","A":{}})");
  ASSERT_TRUE(doc);
  auto text = tuf::canonical_json(*doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"A\":{},\"a\":\"q\\\"\\\\\n\xc3\xa9\",\"b\":[1,-2,true,null]}");
  for (const char* bad : {R"({"v":1.0})", R"({"v":1e3})", R"([18446744073709551616])"}) {
    auto parsed = vuvo::json::parse(bad);
    ASSERT_TRUE(parsed) << bad;
    EXPECT_FALSE(tuf::canonical_json(*parsed)) << bad;
  }
}

TEST(TufJson, ExpiryIsStrictUtcSeconds) {
  EXPECT_EQ(tuf::parse_expires("1970-01-02T00:00:00Z"), 86400);
  for (const char* bad : {"1970-01-02T00:00:00.5Z", "1970-01-02T00:00:00+00:00", "1970-01-02 00:00:00Z",
                          "1970-02-30T00:00:00Z", "1970-01-02t00:00:00z", ""})
    EXPECT_FALSE(tuf::parse_expires(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vuvo::update_manager
