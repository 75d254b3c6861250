/*
 * Fetches signed metadata as a chain of root, timestamp, snapshot and targets, in which each later
 * document is checked against the ones before it. Client::load takes the starting root, refresh
 * runs the four update steps over one shared State, and resolve and download work on the result.
 * The parse functions check only form; verify_role checks signatures against a root, and
 * check_pinned compares bytes with the length and hashes named one level up. Documents are cached,
 * and on the next refresh the copies set the lowest version that is accepted.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "support/files.h"
#include "support/hex.h"
#include "update_manager/tuf/keys.h"
#include "update_manager/tuf/json_access.h"
#include "update_manager/tuf/tuf.h"

namespace vuvo::update_manager::tuf {
namespace {

std::unexpected<TufError> fail(FailureClass failure, std::string message) {
  return std::unexpected(TufError{failure, std::move(message)});
}

// The complete set of roles: parse_root demands exactly these four, and read_envelope refuses a
// document of any other type.
constexpr std::string_view kRoles[] = {"root", "timestamp", "snapshot", "targets"};

constexpr auto text_of = json_text;
constexpr auto member = json_member;

// The view refers to text inside the JSON value, so it must be copied before the document goes
// away.
TufResult<std::string_view> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return fail(FailureClass::invalid, std::string(key) + " is not a text");
  return text_of(*v);
}

// A JSON integer literal that is not negative. A fraction or exponent (1.0, 1e3) is refused here
// too: the canonical form has integers only.
TufResult<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_number_unsigned())
    return fail(FailureClass::invalid, std::string(key) + " is not a non-negative integer");
  return v->get<std::uint64_t>();
}

// Both forms are kept because they serve different checks: lengths and hashes are taken over
// `bytes`, signatures over `canonical`. Whitespace outside strings changes the first but not the
// second.
struct Envelope {
  std::string bytes;      // as fetched or cached
  std::string canonical;  // the canonical form of `signed`: what the signatures cover
  std::vector<std::pair<std::string, std::string>> signatures;  // key id, signature hex
  std::uint64_t version = 0;
  std::int64_t expires = 0;
};

// Equality lets update_root notice that a role's keys or threshold changed. As the ids are a set,
// their order in the file plays no part.
struct Role {
  std::set<std::string> keyids;
  std::uint64_t threshold = 0;
  bool operator==(const Role&) const = default;
};

// A role may name a key id that has no entry in `keys`; verify_role passes over signatures by such
// an id. An absent consistent_snapshot counts as false.
struct RootDoc {
  Envelope envelope;
  bool consistent_snapshot = false;
  std::map<std::string, PublicKey> keys;
  std::map<std::string, Role> roles;
};

// Length and hashes are optional in a meta entry. When neither is given, only the signature and
// the version tie the named file to this entry.
struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  std::map<std::string, std::string> hashes;
};

struct TimestampDoc {
  Envelope envelope;
  MetaFile snapshot;
};

// The whole list is kept, not just targets.json, because update_snapshot compares each entry with
// the one in the cached snapshot.
struct SnapshotDoc {
  Envelope envelope;
  std::map<std::string, MetaFile> meta;
};

// The transparent comparison lets resolve search by string_view without building a string.
struct TargetsDoc {
  Envelope envelope;
  std::map<std::string, TargetInfo, std::less<>> targets;
};

bool is_known_role(std::string_view name) { return std::find(std::begin(kRoles), std::end(kRoles), name) != std::end(kRoles); }

// The envelope and the fields every role has. `signed_out` points into `document`.
TufResult<Envelope> read_envelope(std::string bytes, std::string_view role, json::Value& document,
                                  const json::Value*& signed_out) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(FailureClass::invalid, role == "root" ? "root is not JSON" : std::string(role) + " is not JSON");
  // The document moves into the caller's variable because signed_out points into it and must
  // remain valid after this function returns.
  document = std::move(*parsed);
  if (!document.is_object()) return fail(FailureClass::invalid, "metadata is not an object");
  const json::Value* signed_value = member(document, "signed");
  const json::Value* signatures = member(document, "signatures");
  if (signed_value == nullptr || !signed_value->is_object() || signatures == nullptr || !signatures->is_array())
    return fail(FailureClass::invalid, "metadata lacks signed or signatures");

  Envelope envelope;
  std::set<std::string> seen;
  for (const auto& entry : *signatures) {
    if (!entry.is_object()) return fail(FailureClass::invalid, "a signature is not an object");
    auto keyid = string_member(entry, "keyid");
    auto sig = string_member(entry, "sig");
    if (!keyid || !sig) return fail(FailureClass::invalid, "a signature lacks keyid or sig");
    // A repeated key id refuses the whole document, even if both signatures would verify.
    if (!seen.emplace(*keyid).second) return fail(FailureClass::signature, "a key id signs twice");
    envelope.signatures.emplace_back(std::string(*keyid), std::string(*sig));
  }

  auto type = string_member(*signed_value, "_type");
  if (!type) return std::unexpected(type.error());
  if (!is_known_role(*type)) return fail(FailureClass::invalid, "a role the client does not know");
  // Without this comparison, a document properly signed for one role could be passed off as
  // another when the same key serves both.
  if (*type != role) return fail(FailureClass::invalid, "metadata of another role");
  auto spec = string_member(*signed_value, "spec_version");
  if (!spec) return std::unexpected(spec.error());
  // "1.0.31" passes; "2.0" fails on the prefix and "1.0-rc" on its letters. The size cap bounds
  // what is accepted as a version text.
  if (!(spec->starts_with("1.") && spec->size() <= 32 &&
        std::all_of(spec->begin(), spec->end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })))
    return fail(FailureClass::invalid, "unsupported spec_version");
  auto version = unsigned_member(*signed_value, "version");
  if (!version) return std::unexpected(version.error());
  if (*version == 0) return fail(FailureClass::invalid, "version 0");
  auto expires_text = string_member(*signed_value, "expires");
  if (!expires_text) return std::unexpected(expires_text.error());
  auto expires = parse_expires(*expires_text);
  if (!expires) return fail(FailureClass::invalid, "an invalid expiry time");
  // This covers every field under `signed`, including those not read here, so a fraction such as
  // 1.5 anywhere in it refuses the document.
  auto canonical = canonical_json(*signed_value);
  if (!canonical) return std::unexpected(canonical.error());

  envelope.bytes = std::move(bytes);
  envelope.canonical = std::move(*canonical);
  envelope.version = *version;
  envelope.expires = *expires;
  signed_out = signed_value;
  return envelope;
}

// Targets must have hashes, meta entries may leave them out. An empty object is refused in both
// cases, so leaving the field out is the one way to say "no hashes". Unknown algorithm names are
// kept for check_pinned to judge.
TufResult<std::map<std::string, std::string>> read_hashes(const json::Value& object, bool required) {
  std::map<std::string, std::string> hashes;
  const json::Value* v = member(object, "hashes");
  if (v == nullptr) {
    if (required) return fail(FailureClass::invalid, "hashes missing");
    return hashes;
  }
  if (!v->is_object() || v->empty()) return fail(FailureClass::invalid, "hashes is not a non-empty object");
  for (const auto& [name, digest] : v->items()) {
    if (!digest.is_string()) return fail(FailureClass::invalid, "a hash is not a text");
    hashes.emplace(std::string(name.data(), name.size()), std::string(text_of(digest)));
  }
  return hashes;
}

TufResult<MetaFile> read_meta_file(const json::Value& value) {
  if (!value.is_object()) return fail(FailureClass::invalid, "a meta entry is not an object");
  MetaFile file;
  auto version = unsigned_member(value, "version");
  if (!version || *version == 0) return fail(FailureClass::invalid, "a meta version is not a positive integer");
  file.version = *version;
  // The presence test comes first so that an absent length is accepted while a malformed one is
  // still an error.
  if (member(value, "length") != nullptr) {
    auto length = unsigned_member(value, "length");
    if (!length) return std::unexpected(length.error());
    file.length = *length;
  }
  auto hashes = read_hashes(value, false);
  if (!hashes) return std::unexpected(hashes.error());
  file.hashes = std::move(*hashes);
  return file;
}

// One malformed entry refuses the whole list, even if nothing later would use that entry.
TufResult<std::map<std::string, MetaFile>> read_meta(const json::Value& signed_value) {
  const json::Value* meta = member(signed_value, "meta");
  if (meta == nullptr || !meta->is_object()) return fail(FailureClass::invalid, "meta is not an object");
  std::map<std::string, MetaFile> out;
  for (const auto& [name, value] : meta->items()) {
    auto file = read_meta_file(value);
    if (!file) return std::unexpected(file.error());
    out.emplace(std::string(name.data(), name.size()), std::move(*file));
  }
  return out;
}

TufResult<RootDoc> parse_root(std::string bytes) {
  // `s` will point into this value, so it has to live until parsing is finished. The other parse
  // functions follow the same pattern.
  json::Value document;
  const json::Value* s = nullptr;
  auto envelope = read_envelope(std::move(bytes), "root", document, s);
  if (!envelope) return std::unexpected(envelope.error());
  RootDoc root;
  root.envelope = std::move(*envelope);
  if (const json::Value* consistent = member(*s, "consistent_snapshot")) {
    if (!consistent->is_boolean()) return fail(FailureClass::invalid, "consistent_snapshot is not a boolean");
    root.consistent_snapshot = consistent->get<bool>();
  }
  const json::Value* keys = member(*s, "keys");
  const json::Value* roles = member(*s, "roles");
  if (keys == nullptr || !keys->is_object() || roles == nullptr || !roles->is_object())
    return fail(FailureClass::invalid, "root lacks keys or roles");
  for (const auto& [keyid, key] : keys->items()) {
    if (!key.is_object()) return fail(FailureClass::invalid, "a key is not an object");
    auto keytype = string_member(key, "keytype");
    auto scheme = string_member(key, "scheme");
    const json::Value* keyval = member(key, "keyval");
    if (!keytype || !scheme || keyval == nullptr || !keyval->is_object())
      return fail(FailureClass::invalid, "a key lacks keytype, scheme or keyval");
    auto public_text = string_member(*keyval, "public");
    if (!public_text) return std::unexpected(public_text.error());
    // A key that cannot be parsed refuses the root, even when no role refers to it.
    auto parsed = PublicKey::parse(*keytype, *scheme, *public_text);
    if (!parsed) return std::unexpected(parsed.error());
    root.keys.emplace(std::string(keyid.data(), keyid.size()), std::move(*parsed));
  }
  // Names in an object are distinct, so the right count plus the name test in the loop leaves
  // exactly the four roles. Later code relies on this when it calls roles.at() without a check.
  if (roles->size() != std::size(kRoles)) return fail(FailureClass::invalid, "root names a role the client does not know");
  for (const auto& [name, role] : roles->items()) {
    std::string role_name(name.data(), name.size());
    if (!is_known_role(role_name)) return fail(FailureClass::invalid, "root names a role the client does not know");
    if (!role.is_object()) return fail(FailureClass::invalid, "a role is not an object");
    const json::Value* keyids = member(role, "keyids");
    auto threshold = unsigned_member(role, "threshold");
    if (keyids == nullptr || !keyids->is_array() || !threshold || *threshold == 0)
      return fail(FailureClass::invalid, "a role lacks keyids or a positive threshold");
    Role r;
    // A threshold above the number of key ids is accepted here, but verify_role can then never
    // reach it.
    r.threshold = *threshold;
    for (const auto& keyid : *keyids) {
      if (!keyid.is_string()) return fail(FailureClass::invalid, "a key id is not a text");
      if (!r.keyids.emplace(std::string(text_of(keyid))).second)
        return fail(FailureClass::invalid, "a role lists a key id twice");
    }
    root.roles.emplace(std::move(role_name), std::move(r));
  }
  return root;
}

// All meta entries are checked for form, but only the one for snapshot.json is kept.
TufResult<TimestampDoc> parse_timestamp(std::string bytes) {
  json::Value document;
  const json::Value* s = nullptr;
  auto envelope = read_envelope(std::move(bytes), "timestamp", document, s);
  if (!envelope) return std::unexpected(envelope.error());
  auto meta = read_meta(*s);
  if (!meta) return std::unexpected(meta.error());
  auto snapshot = meta->find("snapshot.json");
  if (snapshot == meta->end()) return fail(FailureClass::invalid, "timestamp does not name snapshot.json");
  return TimestampDoc{std::move(*envelope), snapshot->second};
}

TufResult<SnapshotDoc> parse_snapshot(std::string bytes) {
  json::Value document;
  const json::Value* s = nullptr;
  auto envelope = read_envelope(std::move(bytes), "snapshot", document, s);
  if (!envelope) return std::unexpected(envelope.error());
  auto meta = read_meta(*s);
  if (!meta) return std::unexpected(meta.error());
  // update_targets looks this entry up with at(), which would throw if it were missing.
  if (!meta->contains("targets.json")) return fail(FailureClass::invalid, "snapshot does not name targets.json");
  return SnapshotDoc{std::move(*envelope), std::move(*meta)};
}

TufResult<TargetsDoc> parse_targets(std::string bytes) {
  json::Value document;
  const json::Value* s = nullptr;
  auto envelope = read_envelope(std::move(bytes), "targets", document, s);
  if (!envelope) return std::unexpected(envelope.error());
  const json::Value* targets = member(*s, "targets");
  if (targets == nullptr || !targets->is_object()) return fail(FailureClass::invalid, "targets is not an object");
  TargetsDoc doc{std::move(*envelope), {}};
  for (const auto& [name, entry] : targets->items()) {
    if (!entry.is_object()) return fail(FailureClass::invalid, "a target is not an object");
    TargetInfo info;
    info.name.assign(name.data(), name.size());
    auto length = unsigned_member(entry, "length");
    if (!length) return std::unexpected(length.error());
    info.length = *length;
    auto hashes = read_hashes(entry, true);
    if (!hashes) return std::unexpected(hashes.error());
    info.hashes = std::move(*hashes);
    // The custom value is copied because the document it comes from is destroyed when this
    // function returns.
    if (const json::Value* custom = member(entry, "custom")) info.custom = *custom;
    doc.targets.emplace(info.name, std::move(info));
  }
  return doc;
}

// A threshold of the role's keys, as `keys_of` lists them, signed the envelope. Each key counts once:
// one key listed under two key ids, with a signature for each, is still one key.
TufResult<void> verify_role(const Envelope& envelope, const RootDoc& keys_of, std::string_view role_name) {
  const Role& role = keys_of.roles.at(std::string(role_name));
  // All signatures are decoded before any is verified, so one that is not hex refuses the document
  // even if its key id does not belong to the role.
  std::vector<std::pair<const std::string*, std::vector<std::uint8_t>>> decoded;
  for (const auto& [keyid, sig] : envelope.signatures) {
    auto raw = from_hex(sig);
    if (!raw) return fail(FailureClass::signature, "a signature is not hex");
    decoded.emplace_back(&keyid, std::move(*raw));
  }
  std::vector<const PublicKey*> signed_by;
  for (const auto& [keyid, raw] : decoded) {
    // Signatures by other keys are passed over, not treated as errors. A new root needs this: it
    // can carry signatures of both the old and the new root keys, and each check counts only its
    // own.
    if (!role.keyids.contains(*keyid)) continue;
    auto key = keys_of.keys.find(*keyid);
    if (key == keys_of.keys.end()) continue;
    auto ok = key->second.verify(envelope.canonical,
                                 std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // An error from verify ends the check, while a signature that merely does not match is left
    // uncounted.
    if (!ok) return std::unexpected(ok.error());
    // With a threshold of 2 and ids A and B naming the same key, two good signatures still give
    // one entry in signed_by, and the role fails.
    if (*ok && std::none_of(signed_by.begin(), signed_by.end(),
                            [&](const PublicKey* counted) { return counted->same_key(key->second); }))
      signed_by.push_back(&key->second);
  }
  if (signed_by.size() < role.threshold)
    return fail(FailureClass::signature, std::string(role_name) + " signature threshold not met");
  return {};
}

// Every hash with a known algorithm must match, not just one. With sha256 and md5 listed, sha256
// is compared and md5 skipped; with md5 alone the pin is invalid. A pin without length and hashes
// accepts any bytes, which leaves the decision to the signature and version checks.
TufResult<void> check_pinned(std::string_view bytes, const MetaFile& pin, std::string_view what) {
  if (pin.length && bytes.size() != *pin.length) return fail(FailureClass::mismatch, std::string(what) + " length differs");
  bool known = false;
  for (const auto& [algorithm, expected] : pin.hashes) {
    if (algorithm != "sha256" && algorithm != "sha512") continue;  // an algorithm we cannot check
    known = true;
    auto actual = digest_hex(algorithm, bytes);
    if (!actual || *actual != expected) return fail(FailureClass::mismatch, std::string(what) + " hash differs");
  }
  if (!pin.hashes.empty() && !known) return fail(FailureClass::invalid, std::string(what) + " has no hash the client knows");
  return {};
}

// The slash stays as it is because it separates folders; "a b/c%.bin" becomes "a%20b/c%25.bin".
// The loop takes unsigned characters so that c >> 4 stays within 0 to 15 for bytes above 127.
std::string percent_encode_path(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// What one client knows. `root` is present from load on and only moves forward; the other three
// are empty until a refresh fills them. The fetcher and the cache are references, so both must
// outlive the client.
struct Client::State {
  ClientOptions options;
  Fetcher& fetcher;
  MetadataCache& cache;
  RootDoc root;
  std::optional<TimestampDoc> timestamp;
  std::optional<SnapshotDoc> snapshot;
  std::optional<TargetsDoc> targets;

  // Every fetch failure becomes a transport error here, "not found" included. update_root calls
  // the fetcher directly because it has to tell that case apart.
  TufResult<std::string> fetch_metadata(const std::string& name, std::size_t limit) {
    auto bytes = fetcher.fetch(options.metadata_base + percent_encode_path(name), limit);
    if (!bytes) return fail(FailureClass::transport, name + ": " + bytes.error().message);
    return std::move(*bytes);
  }

  void persist(const std::string& name, std::string_view bytes) {
    (void)cache.write(name, bytes);  // the cache's owner sees the failure; the refresh goes on
  }

  // Root N+1 from `bytes`: a threshold of the trusted root's root keys and of its own, version N+1.
  TufResult<RootDoc> next_root(std::string bytes) const {
    // The current root is left unchanged; the caller replaces it only when this returns a
    // document.
    auto next = parse_root(std::move(bytes));
    if (!next) return next;
    if (auto signed_by_old = verify_role(next->envelope, root, "root"); !signed_by_old)
      return std::unexpected(signed_by_old.error());
    if (auto signed_by_new = verify_role(next->envelope, *next, "root"); !signed_by_new)
      return std::unexpected(signed_by_new.error());
    // From version 3 only version 4 is accepted. A file served as 4.root.json that says 5 inside
    // is refused, so no link of the chain can be skipped.
    if (next->envelope.version != root.envelope.version + 1)
      return fail(FailureClass::rollback, "root version not raised by exactly one");
    return next;
  }

  TufResult<void> update_root(std::int64_t now) {
    // These are copies because the loops below replace `root`, and the comparison at the end needs
    // the roles as they were.
    const Role old_timestamp = root.roles.at("timestamp");
    const Role old_snapshot = root.roles.at("snapshot");
    const std::uint64_t start_version = root.envelope.version;
    // Roots cached earlier: adopted only while each one continues the signed chain from the built-in
    // root. Earlier refreshes fetched and checked them, so they are no new rotations and are not
    // counted: the limit bounds what one refresh fetches, not how far the repository has come.
    while (true) {
      // With the root at version 1 and 2.root.json and 3.root.json cached, this loop ends at
      // version 3 and the first fetch below asks for 4.root.json.
      const std::string name = std::to_string(root.envelope.version + 1) + ".root.json";
      auto cached = cache.read(name, options.limits.root_bytes);
      if (!cached) break;
      auto next = next_root(std::move(*cached));
      // A cached root that does not continue the chain is dropped without an error, and the loop
      // below asks the repository for the same version.
      if (!next) {
        cache.remove(name);
        break;
      }
      root = std::move(*next);
    }
    // The limit is tested only after a further root has arrived, so a chain of exactly
    // max_root_rotations new roots still ends normally with "not found".
    std::size_t fetched = 0;
    while (true) {
      const std::string name = std::to_string(root.envelope.version + 1) + ".root.json";
      auto bytes = fetcher.fetch(options.metadata_base + name, options.limits.root_bytes);
      if (!bytes) {
        // "Not found" is the normal end and means that no newer root exists. Any other failure
        // stops the refresh, since going on could miss a change of keys.
        if (bytes.error().not_found) break;
        return fail(FailureClass::transport, name + ": " + bytes.error().message);
      }
      // The ones verified so far stay cached, so the next refresh goes on from there.
      if (fetched >= options.limits.max_root_rotations)
        return fail(FailureClass::invalid, "more root rotations than one refresh fetches");
      auto next = next_root(std::move(*bytes));
      if (!next) return std::unexpected(next.error());
      root = std::move(*next);
      // The bytes were moved into the new root, so they are taken from there.
      persist(name, root.envelope.bytes);
      ++fetched;
    }
    // Only the last root of the chain must be current. Expired ones on the way are accepted, which
    // lets a client that was away for long catch up.
    if (now >= root.envelope.expires) return fail(FailureClass::expired, "root expired");
    // The roles are compared, not just the version: a new root that changes neither of these two
    // roles keeps the cached files.
    if (root.envelope.version != start_version &&
        (root.roles.at("timestamp") != old_timestamp || root.roles.at("snapshot") != old_snapshot)) {
      // Fast-forward recovery: what the old keys signed is no longer a reference for versions.
      cache.remove("timestamp.json");
      cache.remove("snapshot.json");
    }
    return {};
  }

  // Cached files are verified against the current root each time, so update_root must have run
  // before. Expiry is not checked here, because an expired copy still tells which version was
  // reached.
  template <class Doc>
  std::optional<Doc> load_cached(const std::string& name, std::size_t limit,
                                 TufResult<Doc> (*parse)(std::string), std::string_view role) {
    auto bytes = cache.read(name, limit);
    if (!bytes) return std::nullopt;
    auto doc = parse(std::move(*bytes));
    if (doc && verify_role(doc->envelope, root, role)) return std::move(*doc);
    cache.remove(name);  // a damaged or foreign file counts as absent
    return std::nullopt;
  }

  TufResult<void> update_timestamp(std::int64_t now) {
    auto cached = load_cached<TimestampDoc>("timestamp.json", options.limits.timestamp_bytes, parse_timestamp, "timestamp");
    // The timestamp is fetched on every refresh and under a fixed name, since nothing above it
    // says which version is current.
    auto bytes = fetch_metadata("timestamp.json", options.limits.timestamp_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto fresh = parse_timestamp(std::move(*bytes));
    if (!fresh) return std::unexpected(fresh.error());
    if (auto verified = verify_role(fresh->envelope, root, "timestamp"); !verified) return verified;
    bool adopt = true;
    // With version 7 cached, version 6 is a rollback, 7 with equal content keeps the cached copy,
    // and 8 is adopted unless it names an older snapshot than before. Without a cached copy there
    // is nothing to compare and the fetched one is adopted.
    if (cached) {
      if (fresh->envelope.version < cached->envelope.version) return fail(FailureClass::rollback, "timestamp rolled back");
      // The canonical forms are compared, so different signatures or spacing alone do not count as
      // other content.
      if (fresh->envelope.version == cached->envelope.version) {
        // Nothing new: the normal case between two signings. The same version with other content is not.
        if (fresh->envelope.canonical != cached->envelope.canonical)
          return fail(FailureClass::invalid, "timestamp version equal to the trusted one with other content");
        adopt = false;
      } else if (fresh->snapshot.version < cached->snapshot.version) {
        return fail(FailureClass::rollback, "snapshot version in timestamp rolled back");
      }
    }
    // `adopt` becomes false only inside the branch where `cached` holds a value, so the second
    // move has something to take.
    timestamp = adopt ? std::move(*fresh) : std::move(*cached);
    // This applies to a kept copy too. The write follows it, so an expired timestamp does not
    // replace the cached one.
    if (now >= timestamp->envelope.expires) return fail(FailureClass::expired, "timestamp expired");
    if (adopt) persist("timestamp.json", timestamp->envelope.bytes);
    return {};
  }

  // The smaller value is chosen in 64 bits before narrowing, so the cast loses nothing. A pinned
  // length of 5,000 under a cap of 1,000,000 gives 5,000; without a length the cap applies.
  std::size_t limit_for(const MetaFile& pin, std::size_t cap) const {
    return pin.length ? static_cast<std::size_t>(std::min<std::uint64_t>(*pin.length, cap)) : cap;
  }

  // Needs the timestamp of this refresh, because the entry in it decides which snapshot is wanted.
  TufResult<void> update_snapshot(std::int64_t now) {
    const MetaFile& pin = timestamp->snapshot;
    auto cached = load_cached<SnapshotDoc>("snapshot.json", options.limits.snapshot_bytes, parse_snapshot, "snapshot");
    // load_cached has verified the signature, so a copy with the named version, length and hashes
    // saves the fetch.
    if (cached && cached->envelope.version == pin.version && check_pinned(cached->envelope.bytes, pin, "snapshot")) {
      snapshot = std::move(*cached);
    } else {
      // With consistent snapshots, version 12 is fetched as 12.snapshot.json; the cache uses the
      // plain name in both cases, so a newer file replaces the older one.
      const std::string remote = root.consistent_snapshot ? std::to_string(pin.version) + ".snapshot.json" : "snapshot.json";
      auto bytes = fetch_metadata(remote, limit_for(pin, options.limits.snapshot_bytes));
      if (!bytes) return std::unexpected(bytes.error());
      // Length and hashes are compared before parsing, so bytes that differ from the pin do not
      // reach the JSON parser.
      if (auto pinned = check_pinned(*bytes, pin, "snapshot"); !pinned) return pinned;
      auto fresh = parse_snapshot(std::move(*bytes));
      if (!fresh) return std::unexpected(fresh.error());
      if (auto verified = verify_role(fresh->envelope, root, "snapshot"); !verified) return verified;
      // The pin may carry no hashes, and then this is what stops an older snapshot with a valid
      // signature.
      if (fresh->envelope.version != pin.version) return fail(FailureClass::rollback, "snapshot is not the version timestamp names");
      if (cached) {
        if (fresh->envelope.version < cached->envelope.version) return fail(FailureClass::rollback, "snapshot rolled back");
        // If the cached snapshot lists targets.json at version 5, the new one must list it at 5 or
        // higher. New names may appear, but none may vanish, since that would hide a rollback.
        for (const auto& [name, old] : cached->meta) {
          auto now_listed = fresh->meta.find(name);
          if (now_listed == fresh->meta.end()) return fail(FailureClass::rollback, name + " left the snapshot");
          if (now_listed->second.version < old.version) return fail(FailureClass::rollback, name + " rolled back");
        }
      }
      snapshot = std::move(*fresh);
      persist("snapshot.json", snapshot->envelope.bytes);
    }
    // A reused copy was current when it was stored but may have expired since, so both branches
    // meet this check.
    if (now >= snapshot->envelope.expires) return fail(FailureClass::expired, "snapshot expired");
    return {};
  }

  TufResult<void> update_targets(std::int64_t now) {
    // The entry exists because parse_snapshot refuses a snapshot without it.
    const MetaFile& pin = snapshot->meta.at("targets.json");
    auto cached = load_cached<TargetsDoc>("targets.json", options.limits.targets_bytes, parse_targets, "targets");
    // Reuse, fetch, pin, signature and version follow the same order as in update_snapshot, with
    // the snapshot now naming the wanted version.
    if (cached && cached->envelope.version == pin.version && check_pinned(cached->envelope.bytes, pin, "targets")) {
      targets = std::move(*cached);
    } else {
      const std::string remote = root.consistent_snapshot ? std::to_string(pin.version) + ".targets.json" : "targets.json";
      auto bytes = fetch_metadata(remote, limit_for(pin, options.limits.targets_bytes));
      if (!bytes) return std::unexpected(bytes.error());
      if (auto pinned = check_pinned(*bytes, pin, "targets"); !pinned) return pinned;
      auto fresh = parse_targets(std::move(*bytes));
      if (!fresh) return std::unexpected(fresh.error());
      if (auto verified = verify_role(fresh->envelope, root, "targets"); !verified) return verified;
      if (fresh->envelope.version != pin.version) return fail(FailureClass::rollback, "targets is not the version snapshot names");
      // Here the comparison with the cached copy is by version alone; entries may be added or
      // removed freely between two versions.
      if (cached && fresh->envelope.version < cached->envelope.version)
        return fail(FailureClass::rollback, "targets rolled back");
      targets = std::move(*fresh);
      persist("targets.json", targets->envelope.bytes);
    }
    if (now >= targets->envelope.expires) return fail(FailureClass::expired, "targets expired");
    return {};
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

// Expiry is not checked at this point: an expired starting root can still lead to a current one
// through the rotations, and update_root checks the last of them.
TufResult<std::unique_ptr<Client>> Client::load(std::string_view trusted_root, ClientOptions options, Fetcher& fetcher,
                                                MetadataCache& cache) {
  if (trusted_root.size() > options.limits.root_bytes) return fail(FailureClass::invalid, "trusted root too large");
  auto root = parse_root(std::string(trusted_root));
  if (!root) return std::unexpected(root.error());
  // The root must meet its own threshold with its own keys, which also shows that the text is
  // intact and its keys are usable.
  if (auto self_signed = verify_role(root->envelope, *root, "root"); !self_signed)
    return std::unexpected(self_signed.error());
  auto state = std::unique_ptr<State>(new State{std::move(options), fetcher, cache, std::move(*root), {}, {}, {}});
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

TufResult<void> Client::refresh(std::int64_t now_unix) {
  State& s = *state_;
  // The earlier results are dropped first, so after a failed refresh resolve finds nothing instead
  // of answering from old metadata. The root is kept with whatever progress it made.
  s.timestamp.reset();
  s.snapshot.reset();
  s.targets.reset();
  if (auto r = s.update_root(now_unix); !r) return r;
  if (auto r = s.update_timestamp(now_unix); !r) return r;
  if (auto r = s.update_snapshot(now_unix); !r) return r;
  auto r = s.update_targets(now_unix);
  // update_targets stores the document before it checks expiry, so an expired one has to be taken
  // out again here.
  if (!r) s.targets.reset();
  return r;
}

// An unknown name and a client without a successful refresh give the same empty result. The
// returned copy stays valid across a later refresh.
std::optional<TargetInfo> Client::resolve(std::string_view name) const {
  if (!state_->targets) return std::nullopt;
  auto found = state_->targets->targets.find(name);
  if (found == state_->targets->targets.end()) return std::nullopt;
  return found->second;
}

TufResult<std::string> Client::download(const TargetInfo& target) {
  State& s = *state_;
  // The length is checked before anything is fetched, and it also serves as the fetch limit below.
  if (target.length > s.options.limits.target_bytes) return fail(FailureClass::transport, "target above the size limit");
  // This hash is used for the remote name, with sha256 preferred; check_pinned later compares
  // every hash it knows.
  auto hash = target.hashes.find("sha256");
  if (hash == target.hashes.end()) hash = target.hashes.find("sha512");
  if (hash == target.hashes.end()) return fail(FailureClass::invalid, "target has no hash the client knows");
  std::string remote = target.name;
  // The hash goes in front of the file name, not the folder: "win/app.bin" with the hash "ab12"
  // becomes "win/ab12.app.bin".
  if (s.root.consistent_snapshot) {
    const auto slash = remote.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : remote.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? remote : remote.substr(slash + 1);
    remote = dir + hash->second + "." + file;
  }
  auto bytes = s.fetcher.fetch(s.options.targets_base + percent_encode_path(remote), static_cast<std::size_t>(target.length));
  if (!bytes) return fail(FailureClass::transport, target.name + ": " + bytes.error().message);
  // The version 1 only fills the field, as check_pinned does not look at it.
  MetaFile pin{1, target.length, target.hashes};
  if (auto pinned = check_pinned(*bytes, pin, "target"); !pinned) return std::unexpected(pinned.error());
  return std::move(*bytes);
}

// After a refresh this is the version the chain has reached, which may be higher than that of the
// root given to load.
std::uint64_t Client::root_version() const { return state_->root.envelope.version; }

namespace {

// Stores each document as one file under its plain name. A file that is absent, unreadable or
// above max_bytes gives the same empty result, which the callers treat as "not cached" and answer
// by fetching.
class FolderCache final : public MetadataCache {
 public:
  explicit FolderCache(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<std::string> read(const std::string& name, std::size_t max_bytes) override {
    auto bytes = files::read_file(folder_ / name, {.max_bytes = max_bytes});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  bool write(const std::string& name, std::string_view bytes) override {
    return files::replace_file(folder_ / name, bytes).has_value();
  }
  // The result is ignored: a file that could not be removed is verified again on the next load
  // anyway.
  void remove(const std::string& name) override { (void)files::remove_file(folder_ / name); }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<MetadataCache> folder_cache(std::filesystem::path folder) {
  return std::make_unique<FolderCache>(std::move(folder));
}

}  // namespace vuvo::update_manager::tuf
