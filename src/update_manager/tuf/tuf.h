#pragma once
// A client of The Update Framework (TUF 1.0), our own: the four top-level roles, root rotation one
// version at a time, signature thresholds over distinct keys (Ed25519, ECDSA P-256, RSA-PSS),
// version and expiry checks per role, snapshot and timestamp pinning of the files they list, length
// and SHA-256 / SHA-512 checks, a size limit for every download, and a cache whose files are checked
// again when they are loaded. Delegated targets roles are not followed: only the top-level targets
// role resolves names (see docs/update-pipeline.md).
//
// Every failure carries a class; the update pipeline maps classes to its own errors.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace vuvo::update_manager::tuf {

enum class FailureClass {
  invalid,    // not JSON, not well-formed metadata, a non-integer number, an unusable key or scheme, a
              // role the client does not know, an equal version with other content, an invalid time
  signature,  // a key id signing twice, threshold not met, a signature that is not hex, crypto failure
  rollback,   // a version below the trusted one, a root not raised by exactly one, a version that is
              // not the one the pinning role names
  expired,    // metadata past its expiry time
  mismatch,   // bytes that do not match the length or hashes pinned for them
  transport,  // connection, status, size limit, read
};

struct TufError {
  FailureClass failure;
  std::string message;  // for logs and tests; never shown to the user
};

template <class T>
using TufResult = std::expected<T, TufError>;

// Where bytes come from. A missing file (HTTP 404 or 403) is a transport failure with `not_found`
// set, so the root walk can end on it.
struct FetchFailure {
  bool not_found = false;
  std::string message;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // At most `max_bytes`; more is a failure ("size limit"), never a truncated success.
  virtual std::expected<std::string, FetchFailure> fetch(const std::string& url, std::size_t max_bytes) = 0;
};

// The client's local metadata cache. A write may fail; the client notes it and carries on.
class MetadataCache {
 public:
  virtual ~MetadataCache() = default;
  virtual std::optional<std::string> read(const std::string& name, std::size_t max_bytes) = 0;
  virtual bool write(const std::string& name, std::string_view bytes) = 0;
  virtual void remove(const std::string& name) = 0;
};

// Files in one folder, each written to a temporary name and renamed into place.
std::unique_ptr<MetadataCache> folder_cache(std::filesystem::path folder);

struct Limits {
  std::size_t root_bytes = 512'000;
  std::size_t timestamp_bytes = 16'384;
  std::size_t snapshot_bytes = 2'000'000;
  std::size_t targets_bytes = 5'000'000;
  std::size_t max_root_rotations = 32;      // new roots fetched in one refresh (cached ones do not count)
  std::uint64_t target_bytes = 1ull << 30;  // no target is accepted above this, whatever it says
};

// A target as the trusted targets metadata lists it.
struct TargetInfo {
  std::string name;
  std::uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // as listed, every algorithm
  std::optional<json::Value> custom;          // the raw `custom` value, when there is one
};

// The OLPC canonical form TUF signs: keys sorted by byte, no white space, only `"` and `\` escaped,
// integers only. Refuses any other number.
TufResult<std::string> canonical_json(const json::Value& value);

// A strict "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds.
std::optional<std::int64_t> parse_expires(std::string_view text);

struct ClientOptions {
  std::string metadata_base;  // ends with "/"
  std::string targets_base;   // ends with "/"
  Limits limits;
};

class Client {
 public:
  // The trusted root from its bytes (the built-in root, whose digest the caller checked). Failures
  // are classed; an expired built-in root is not refused here (a newer one may replace it).
  static TufResult<std::unique_ptr<Client>> load(std::string_view trusted_root, ClientOptions options,
                                                 Fetcher& fetcher, MetadataCache& cache);
  ~Client();

  // Root rotation, timestamp, snapshot, targets, with `now_unix` as the fixed start time. A cached
  // root newer than the trusted one is adopted only through an unbroken chain of signed rotations.
  TufResult<void> refresh(std::int64_t now_unix);

  // nullopt: not listed. Only after a successful refresh.
  std::optional<TargetInfo> resolve(std::string_view name) const;

  // The target's bytes, exactly `length` of them, matching every listed hash the client knows
  // (SHA-256, SHA-512). A target with no hash the client knows is refused (invalid).
  TufResult<std::string> download(const TargetInfo& target);

  std::uint64_t root_version() const;

 private:
  struct State;
  Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vuvo::update_manager::tuf
