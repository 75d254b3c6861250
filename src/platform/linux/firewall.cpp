#include "platform/firewall.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/linux/cgroup2.h"
#include "platform/linux/firewall_state.h"
#include "support/files.h"
#include "support/hex.h"

namespace vuvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStoreBytes = 8u << 20;

fs::path store_dir(const fs::path& root) { return root / "var/lib/vuvo/wfp"; }
fs::path store_file(const fs::path& root) { return store_dir(root) / "objects.json"; }
// A commit in flight: written before the ruleset is swapped, renamed over the store after.
fs::path next_file(const fs::path& root) { return store_dir(root) / "objects.next"; }
fs::path lock_file(const fs::path& root) { return store_dir(root) / "lock"; }
fs::path boot_marker(const fs::path& root) { return root / "run/vuvo/boot-phase"; }
// The program cgroups this system root made, one folder name a line: the cgroup v2 hierarchy is the
// machine's, shared with every other system root, so only these are ever ours to remove.
fs::path cgroup_record(const fs::path& root) { return store_dir(root) / "cgroups"; }

std::string cgroup_folder_name(const AppId& app_id) {
  const auto digest = sha256(app_id.bytes);
  return to_hex(std::span(digest).first(8));
}

// The store is trusted by every process (the recovery tool reports from it), so nobody but its owner
// (root in an installation, the test's own user in a test) may be able to change it.
bool trusted(const files::FileInfo& info) {
  return (info.uid == 0 || info.uid == ::geteuid()) && (info.mode & 022) == 0;
}

WinCode ensure_store_dir(const fs::path& root) {
  const fs::path dir = store_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fwcode::kAccessDenied;
  ::chmod(dir.c_str(), 0755);
  auto info = files::stat_nofollow(dir);
  if (!info || !info->is_directory || !trusted(*info)) return fwcode::kAccessDenied;
  return fwcode::kSuccess;
}

FwResult<fwstate::State> read_state(const fs::path& path) {
  auto info = files::stat_nofollow(path);
  if (!info) return std::unexpected(fwcode::kAccessDenied);
  if (!info->exists) return fwstate::State{};
  if (!info->is_regular || !trusted(*info)) return std::unexpected(fwcode::kAccessDenied);
  auto text = files::read_file(path, {.max_bytes = kMaxStoreBytes, .follow_links = false});
  if (!text) return std::unexpected(text.error().code == "not_found" ? fwcode::kFileNotFound : fwcode::kInvalidData);
  return fwstate::parse(*text);
}

// The store file's identity as far as a stat tells it; all zero for a store that does not exist yet,
// nullopt when it cannot be told.
struct StoreIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  template <class Basis>
  bool matches(const Basis& b) const {
    return dev == b.store_dev && ino == b.store_ino && size == b.store_size && mtime_ns == b.store_mtime_ns &&
           ctime_ns == b.store_ctime_ns;
  }
};
std::optional<StoreIdentity> store_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional<StoreIdentity>(StoreIdentity{}) : std::nullopt;
  return StoreIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                       std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                       std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// One load of a store's rules into the kernel, prepared before the store file is touched.
struct Load {
  fwstate::Rendered rendered;
  std::string batch;
  std::optional<fwstate::Changes> changes;  // set when only the changing rules go to the kernel
  std::optional<RulesetStamp> before;       // the ruleset before the batch (sinks that report handles)
  bool boot_phase = false;                  // what the rendering assumed
};

// Wakes a thread that waits for the store lock at its deadline (see StoreLock::wait_blocking).
const int kLockWakeSignal = SIGRTMIN + 6;

// One holder of the store lock. Every process that reads or changes the store takes it: shared for
// a lookup, exclusive for a transaction.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }

  WinCode acquire(const fs::path& root, int operation, std::uint32_t wait_ms) {
    release();
    fd_ = ::open(lock_file(root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return fwcode::kAccessDenied;
    if (::flock(fd_, operation | LOCK_NB) == 0) return fwcode::kSuccess;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      release();
      return fwcode::kAccessDenied;
    }
    const WinCode code = wait_ms == 0 ? fwcode::kTimeout : wait_blocking(operation, wait_ms);
    if (code != fwcode::kSuccess) release();
    return code;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }
  bool held() const { return fd_ >= 0; }

 private:
  // A blocking flock, woken at the deadline by a timer signal sent to this thread alone: the kernel
  // hands the lock over the moment its holder lets go, and nothing runs while we wait. The timer
  // repeats after the deadline, so a signal that came just before flock started cannot leave it
  // blocked.
  WinCode wait_blocking(int operation, std::uint32_t wait_ms) {
    static const bool handler_installed = [] {
      struct sigaction action {};
      action.sa_handler = [](int) {};  // only to make flock return EINTR
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART
      return ::sigaction(kLockWakeSignal, &action, nullptr) == 0;
    }();
    if (!handler_installed) return fwcode::kAccessDenied;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kLockWakeSignal;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());  // sigev_notify_thread_id, which glibc 2.36 lacks
    timer_t timer{};
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return fwcode::kAccessDenied;
    // The caller's thread may block signals (a service that takes its signals with sigwait); this
    // one only ever comes from our own timer, to this thread.
    sigset_t wake, saved;
    sigemptyset(&wake);
    sigaddset(&wake, kLockWakeSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &saved);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(wait_ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(wait_ms % 1000) * 1'000'000;
    when.it_interval.tv_nsec = 5'000'000;
    WinCode code = fwcode::kAccessDenied;
    if (::timer_settime(timer, 0, &when, nullptr) == 0) {
      for (;;) {
        if (::flock(fd_, operation) == 0) {
          code = fwcode::kSuccess;
          break;
        }
        if (errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          code = fwcode::kTimeout;
          break;
        }
      }
    }
    ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return code;
  }

  int fd_ = -1;
};

struct CgroupRoot {
  fs::path mount;
  unsigned root_depth = 0;
};

FwResult<CgroupRoot> find_mounted_cgroup2() {
  const auto mount = cgroup2::find_mount();
  if (!mount) return std::unexpected(fwcode::kNotSupported);
  return CgroupRoot{mount->mount_point, mount->root_depth};
}

// A configured folder inside the cgroup v2 hierarchy is itself a cgroup: its programs' cgroups lie
// deeper by as many levels. One outside it (tests without root) only names folders.
FwResult<CgroupRoot> find_cgroup2(const fs::path& configured) {
  auto mounted = find_mounted_cgroup2();
  if (configured.empty()) return mounted;
  if (!mounted) return CgroupRoot{configured, 0};
  const fs::path relative = configured.lexically_relative(mounted->mount);
  if (relative.empty() || *relative.begin() == "..") return CgroupRoot{configured, 0};
  unsigned depth = mounted->root_depth;
  for (const auto& part : relative)
    if (part != "." && !part.empty()) ++depth;
  return CgroupRoot{configured, depth};
}

}  // namespace

// ---- the session ----------------------------------------------------------------------------------

class LinuxFirewallSession final : public FirewallSession {
 public:
  // `verified`: what open_session found the live table verified against, when it could tell.
  LinuxFirewallSession(LinuxFirewall& fw, std::optional<LinuxFirewall::Verified> verified)
      : fw_(fw), verified_(std::move(verified)) {}
  ~LinuxFirewallSession() override {
    if (staged_) abort_transaction();
  }

  WinCode begin_transaction() override {
    if (staged_) return fwcode::kTxnInProgress;
    if (auto code = lock_.acquire(root(), LOCK_EX, fw_.options_.lock_wait_ms)) return code;
    auto state = read_state(store_file(root()));
    if (!state) {
      lock_.release();
      return state.error();
    }
    staged_ = std::move(*state);
    return fwcode::kSuccess;
  }

  WinCode commit_transaction() override {
    if (!staged_) return fwcode::kNoTxnInProgress;
    if (auto code = commit_locked(fw_, *staged_)) return code;  // stays open; the caller aborts
    staged_.reset();
    lock_.release();
    return fwcode::kSuccess;
  }

  WinCode abort_transaction() override {
    if (!staged_) return fwcode::kNoTxnInProgress;
    staged_.reset();
    lock_.release();
    return fwcode::kSuccess;
  }

  WinCode add_provider(const Provider& provider) override {
    return change([&](fwstate::State& s) {
      if (s.find_provider(provider.key)) return fwcode::kAlreadyExists;
      s.providers.push_back(provider);
      return fwcode::kSuccess;
    });
  }

  WinCode add_sublayer(const Sublayer& sublayer) override {
    return change([&](fwstate::State& s) {
      if (s.find_sublayer(sublayer.key)) return fwcode::kAlreadyExists;
      if (!s.find_provider(sublayer.provider)) return fwcode::kProviderNotFound;
      s.sublayers.push_back(sublayer);
      return fwcode::kSuccess;
    });
  }

  WinCode delete_provider(const Guid& key) override {
    return change([&](fwstate::State& s) {
      if (!s.find_provider(key)) return fwcode::kProviderNotFound;
      const bool used = std::any_of(s.sublayers.begin(), s.sublayers.end(), [&](auto& l) { return l.provider == key; }) ||
                        std::any_of(s.filters.begin(), s.filters.end(), [&](auto& f) { return f.provider == key; });
      if (used) return fwcode::kInUse;
      std::erase_if(s.providers, [&](auto& p) { return p.key == key; });
      return fwcode::kSuccess;
    });
  }

  WinCode delete_sublayer(const Guid& key) override {
    return change([&](fwstate::State& s) {
      if (!s.find_sublayer(key)) return fwcode::kSublayerNotFound;
      if (std::any_of(s.filters.begin(), s.filters.end(), [&](auto& f) { return f.sublayer == key; }))
        return fwcode::kInUse;
      std::erase_if(s.sublayers, [&](auto& l) { return l.key == key; });
      return fwcode::kSuccess;
    });
  }

  WinCode add_filter(const Filter& filter) override {
    return change([&](fwstate::State& s) {
      if (s.find_filter(filter.key)) return fwcode::kAlreadyExists;
      if (!s.find_provider(filter.provider)) return fwcode::kProviderNotFound;
      if (!s.find_sublayer(filter.sublayer)) return fwcode::kSublayerNotFound;
      s.filters.push_back(filter);
      return fwcode::kSuccess;
    });
  }

  WinCode delete_filter(const Guid& key) override {
    return change([&](fwstate::State& s) {
      if (!s.find_filter(key)) return fwcode::kFilterNotFound;
      std::erase_if(s.filters, [&](auto& f) { return f.key == key; });
      return fwcode::kSuccess;
    });
  }

  FwResult<Filter> get_filter(const Guid& key) override {
    auto state = snapshot();
    if (!state) return std::unexpected(state.error());
    if (const Filter* f = (*state)->find_filter(key)) return *f;
    return std::unexpected(fwcode::kFilterNotFound);
  }

  FwResult<std::vector<Filter>> list_filters() override {
    auto state = snapshot();
    if (!state) return std::unexpected(state.error());
    return (*state)->filters;
  }

  // Writes the store and swaps the ruleset for it; the store lock must be held. Used by sessions and
  // by the boot steps.
  static WinCode commit_locked(LinuxFirewall& fw, fwstate::State& state);
  static WinCode apply_locked(LinuxFirewall& fw, const fwstate::State& state);
  static FwResult<Load> prepare_load(LinuxFirewall& fw, const fwstate::State& state,
                                     std::optional<std::uint64_t> from);
  static FwResult<std::optional<RulesetStamp>> run_load(LinuxFirewall& fw, Load& load,
                                                        const fwstate::State& state);

 private:
  const fs::path& root() const { return fw_.options_.root; }

  template <class F>
  WinCode change(F&& step) {
    if (staged_) return step(*staged_);
    // A change outside a transaction is a transaction of its own.
    if (auto code = begin_transaction()) return code;
    if (auto code = step(*staged_)) {
      abort_transaction();
      return code;
    }
    if (auto code = commit_transaction()) {
      abort_transaction();
      return code;
    }
    return fwcode::kSuccess;
  }

  using StatePtr = std::shared_ptr<const fwstate::State>;
  FwResult<StatePtr> snapshot() {
    if (staged_) return StatePtr(StatePtr(), &*staged_);  // not owned: lives as long as the session
    // A store this session was opened against, still the same file, is answered from the copy the
    // firewall object parsed then; every lookup no longer parses the whole store.
    const auto identity = verified_ ? store_identity(store_file(root())) : std::nullopt;
    if (identity && identity->matches(*verified_))
      if (auto cached = fw_.cached_store(*verified_)) return cached;
    StoreLock shared;
    if (auto code = shared.acquire(root(), LOCK_SH, fw_.options_.lock_wait_ms)) return std::unexpected(code);
    auto state = read_state(store_file(root()));
    if (!state) return std::unexpected(state.error());
    auto parsed = std::make_shared<const fwstate::State>(std::move(*state));
    // Kept only when the file read is the one the session was opened against, unchanged since.
    const auto after = identity ? store_identity(store_file(root())) : std::nullopt;
    if (after && after->matches(*verified_) && identity->matches(*verified_)) fw_.cache_store(*verified_, parsed);
    return parsed;
  }

  LinuxFirewall& fw_;
  std::optional<LinuxFirewall::Verified> verified_;
  StoreLock lock_;
  std::optional<fwstate::State> staged_;
};

namespace {

fwstate::RenderContext render_context(LinuxFirewall& fw) {
  fwstate::RenderContext context;
  context.boot_phase = fw.in_boot_phase();
  context.luid_to_index = fw.options().luid_to_index;
  // Each program is resolved once per rendering, however many rules name it.
  auto resolved = std::make_shared<std::map<std::string, FwResult<fwstate::CgroupMatch>>>();
  context.app_cgroup = [&fw, resolved](const AppId& id) -> FwResult<fwstate::CgroupMatch> {
    if (auto known = resolved->find(id.bytes); known != resolved->end()) return known->second;
    auto resolve = [&]() -> FwResult<fwstate::CgroupMatch> {
      auto dir = fw.program_cgroup(id);
      if (!dir) return std::unexpected(dir.error());
      auto cg = find_cgroup2(fw.options().cgroup2_mount);
      if (!cg) return std::unexpected(cg.error());
      std::error_code ec;
      fs::path relative = fs::relative(*dir, "/sys/fs/cgroup", ec);
      std::string path = (ec || relative.empty() || relative.string().starts_with("..")) ? dir->string()
                                                                                         : relative.string();
      return fwstate::CgroupMatch{path, cg->root_depth + 2};
    };
    return resolved->emplace(id.bytes, resolve()).first->second;
  };
  return context;
}

}  // namespace

// `from` is the generation of the store whose rules the live table holds, when the caller knows it.
FwResult<Load> LinuxFirewallSession::prepare_load(LinuxFirewall& fw, const fwstate::State& state,
                                                  std::optional<std::uint64_t> from) {
  RulesetSink& sink = fw.sink_;
  Load load;
  const auto context = render_context(fw);
  load.boot_phase = context.boot_phase;
  auto rendered = fwstate::render_with_shape(state, context);
  if (!rendered) return std::unexpected(rendered.error());
  load.rendered = std::move(*rendered);
  if (sink.reports_handles()) load.before = sink.ruleset_stamp();
  if (load.before && from && !state.empty()) {
    if (auto live = fw.live_rules_for(*load.before, *from))
      load.changes = fwstate::render_changes(live->rules, *from, load.rendered, state.generation);
  }
  load.batch = load.changes ? load.changes->batch : load.rendered.batch;
  return load;
}

// Applies a prepared load and records the rules it left in the kernel with their handles, as long as
// the ruleset's generation shows that nothing but this batch changed it. Returns the stamp the record
// holds (nullopt when none could be kept).
FwResult<std::optional<RulesetStamp>> LinuxFirewallSession::run_load(LinuxFirewall& fw, Load& load,
                                                                     const fwstate::State& state) {
  if (!fw.sink_.reports_handles()) {
    fw.remember_live_rules(std::nullopt);
    if (auto code = fw.sink_.apply(load.batch)) return std::unexpected(code);
    return std::optional<RulesetStamp>{};
  }
  if (auto code = fw.sink_.apply(load.batch)) {
    fw.remember_live_rules(std::nullopt);
    return std::unexpected(code);
  }
  // The handles are read back after the batch and before the stamp: when the stamp is one step past
  // the one taken before the batch, nothing but this batch changed the ruleset until the read.
  auto handles = fw.sink_.rule_handles();
  const auto after = fw.sink_.ruleset_stamp();
  std::vector<fwstate::LiveRule> rules = load.changes ? std::move(load.changes->rules) : std::move(load.rendered.rules);
  const bool ours_only = handles && load.before && after && after->netns_dev == load.before->netns_dev &&
                         after->netns_ino == load.before->netns_ino &&
                         after->generation == static_cast<std::uint32_t>(load.before->generation + 1);
  // The kernel must hold exactly the rendered rules, each once, for the record to stand for it.
  bool complete = ours_only && !state.empty() && handles->size() == rules.size();
  if (complete) {
    std::map<std::pair<std::string, std::string>, std::uint64_t> by_key;
    for (auto& rule : *handles) by_key.emplace(std::pair{std::move(rule.chain), std::move(rule.comment)}, rule.handle);
    for (auto& rule : rules) {
      const auto at = by_key.find({rule.chain, rule.key});
      if (at == by_key.end() || (rule.handle != 0 && rule.handle != at->second)) {
        complete = false;
        break;
      }
      rule.handle = at->second;
    }
  }
  if (!complete) {
    fw.remember_live_rules(std::nullopt);
    return std::optional<RulesetStamp>{};
  }
  fw.remember_live_rules(LinuxFirewall::LiveRules{*after, state.generation, std::move(rules)});
  return std::optional<RulesetStamp>(*after);
}

WinCode LinuxFirewallSession::apply_locked(LinuxFirewall& fw, const fwstate::State& state) {
  auto load = prepare_load(fw, state, state.generation);
  if (!load) return load.error();
  auto recorded = run_load(fw, *load, state);
  if (!recorded) return recorded.error();
  if (*recorded) fw.remember_verified_at(**recorded, load->boot_phase);
  return fwcode::kSuccess;
}

WinCode LinuxFirewallSession::commit_locked(LinuxFirewall& fw, fwstate::State& state) {
  const fs::path& root = fw.options_.root;
  fwstate::State next = state;
  // The store the transaction staged is the committed one: the exclusive lock is held throughout.
  next.generation = state.generation + 1;
  auto load = prepare_load(fw, next, state.generation);
  if (!load) return load.error();
  // Order: the next store on disk, then the ruleset, then the rename. A crash in between leaves the
  // next file behind, and the generation in the live table tells which of the two is in force. The
  // next file needs no rename of its own: one torn by a crash does not parse and is dropped.
  files::remove_file(next_file(root));
  if (!files::create_new_file(next_file(root), fwstate::serialize(next), 0644)) return fwcode::kAccessDenied;
  auto recorded = run_load(fw, *load, next);
  if (!recorded) {
    files::remove_file(next_file(root));
    return recorded.error();
  }
  if (::rename(next_file(root).c_str(), store_file(root).c_str()) != 0) {
    files::remove_file(next_file(root));
    if (auto committed = read_state(store_file(root))) apply_locked(fw, *committed);
    return fwcode::kGenFailure;
  }
  // The folder's flush keeps the rename across a power loss: without it the machine could start from
  // the store before this commit (a kill switch just put in place, gone at the next boot).
  sync_dir(store_dir(root));
  if (*recorded) fw.remember_verified_at(**recorded, load->boot_phase);
  state = std::move(next);
  fw.remove_unused_program_cgroups_locked(state);
  return fwcode::kSuccess;
}

// ---- the facility ---------------------------------------------------------------------------------

LinuxFirewall::LinuxFirewall(LinuxFirewallOptions options, RulesetSink& sink)
    : options_(std::move(options)), sink_(sink) {}

namespace {

// Finishes or forgets a commit that a crashed process left half done; the store lock must be held.
WinCode reconcile_locked(LinuxFirewall& fw, RulesetSink& sink) {
  const fs::path& root = fw.options().root;
  auto info = files::stat_nofollow(next_file(root));
  if (!info || !info->exists) return fwcode::kSuccess;
  auto next = read_state(next_file(root));
  auto live = sink.live_generation();
  if (!live) return live.error();
  if (next && *live && **live == next->generation) {
    if (::rename(next_file(root).c_str(), store_file(root).c_str()) != 0) return fwcode::kGenFailure;
    sync_dir(store_dir(root));
    return fwcode::kSuccess;
  }
  files::remove_file(next_file(root));
  auto committed = read_state(store_file(root));
  if (!committed) return committed.error();
  if (*live && **live == committed->generation) return fwcode::kSuccess;
  return LinuxFirewallSession::apply_locked(fw, *committed);
}

}  // namespace

namespace {

// Whether the kernel holds the rules the committed store renders to: every chain with its hook and
// every rule in its place. A missing table, a table of another generation, a flushed chain or a
// deleted rule all mean someone else (a flush, a reload of the machine's own firewall, a hand-made
// `nft delete rule`) took rules away while the store still says they are in force.
FwResult<bool> live_matches_store(LinuxFirewall& fw, RulesetSink& sink) {
  auto committed = read_state(store_file(fw.options().root));
  if (!committed) return std::unexpected(committed.error());
  if (committed->empty()) return true;
  auto expected = fwstate::render_with_shape(*committed, render_context(fw));
  if (!expected) return std::unexpected(expected.error());
  auto live = sink.live_table();
  if (!live) return std::unexpected(live.error());
  return *live && **live == expected->shape;
}

}  // namespace

FwResult<std::unique_ptr<FirewallSession>> LinuxFirewall::open_session() {
  if (auto code = ensure_store_dir(options_.root)) return std::unexpected(code);
  // Every probe and every change starts here, so no answer is given from a store whose rules the
  // kernel no longer holds: such rules are put back first, and an answer that cannot be checked is an
  // error, never a "present".
  auto info = files::stat_nofollow(next_file(options_.root));
  if (!info || !info->exists) {
    StoreLock shared;
    if (auto code = shared.acquire(options_.root, LOCK_SH, options_.lock_wait_ms)) return std::unexpected(code);
    // Taken before the live table is read: a change made during the comparison moves the generation
    // after it, and the next session compares again.
    const auto basis = verification_basis();
    if (basis && still_verified(*basis)) return std::unique_ptr<FirewallSession>(new LinuxFirewallSession(*this, basis));
    auto matches = live_matches_store(*this, sink_);
    if (!matches) return std::unexpected(matches.error());
    if (*matches) {
      if (basis) remember_verified(*basis);
      return std::unique_ptr<FirewallSession>(new LinuxFirewallSession(*this, basis));
    }
  }
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return std::unexpected(code);
  if (auto code = reconcile_locked(*this, sink_)) return std::unexpected(code);
  auto matches = live_matches_store(*this, sink_);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) {
    auto committed = read_state(store_file(options_.root));
    if (!committed) return std::unexpected(committed.error());
    if (auto code = LinuxFirewallSession::apply_locked(*this, *committed)) return std::unexpected(code);
  }
  return std::unique_ptr<FirewallSession>(new LinuxFirewallSession(*this, std::nullopt));
}

std::optional<LinuxFirewall::Verified> LinuxFirewall::verification_basis() {
  const auto ruleset = sink_.ruleset_stamp();
  if (!ruleset) return std::nullopt;
  return verification_basis_at(*ruleset, in_boot_phase());
}

std::optional<LinuxFirewall::Verified> LinuxFirewall::verification_basis_at(const RulesetStamp& ruleset,
                                                                           bool boot_phase) {
  const auto identity = store_identity(store_file(options_.root));
  if (!identity) return std::nullopt;
  Verified basis;
  basis.ruleset = ruleset;
  basis.store_dev = identity->dev;
  basis.store_ino = identity->ino;
  basis.store_size = identity->size;
  basis.store_mtime_ns = identity->mtime_ns;
  basis.store_ctime_ns = identity->ctime_ns;
  basis.boot_phase = boot_phase;
  return basis;
}

std::shared_ptr<const fwstate::State> LinuxFirewall::cached_store(const Verified& basis) {
  std::lock_guard lock(verified_mutex_);
  return store_cache_ && store_cache_->first == basis ? store_cache_->second : nullptr;
}

void LinuxFirewall::cache_store(const Verified& basis, std::shared_ptr<const fwstate::State> state) {
  std::lock_guard lock(verified_mutex_);
  store_cache_.emplace(basis, std::move(state));
}

void LinuxFirewall::remember_verified_at(const RulesetStamp& ruleset, bool boot_phase) {
  if (auto basis = verification_basis_at(ruleset, boot_phase)) remember_verified(*basis);
}

std::optional<LinuxFirewall::LiveRules> LinuxFirewall::live_rules_for(const RulesetStamp& stamp,
                                                                      std::uint64_t generation) {
  std::lock_guard lock(verified_mutex_);
  if (!live_rules_ || live_rules_->stamp != stamp || live_rules_->generation != generation) return std::nullopt;
  return live_rules_;
}

void LinuxFirewall::remember_live_rules(std::optional<LiveRules> rules) {
  std::lock_guard lock(verified_mutex_);
  live_rules_ = std::move(rules);
}

bool LinuxFirewall::still_verified(const Verified& basis) {
  std::lock_guard lock(verified_mutex_);
  return verified_ && *verified_ == basis;
}

void LinuxFirewall::remember_verified(const Verified& basis) {
  std::lock_guard lock(verified_mutex_);
  verified_ = basis;
}

FwResult<AppId> LinuxFirewall::get_app_id(const fs::path& program) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec || !fs::is_regular_file(canonical, ec)) return std::unexpected(fwcode::kFileNotFound);
  return AppId{canonical.string()};
}

bool LinuxFirewall::in_boot_phase() const {
  auto info = files::stat_nofollow(boot_marker(options_.root));
  return info && info->exists;
}

WinCode LinuxFirewall::boot_system() {
  if (auto code = ensure_store_dir(options_.root)) return code;
  std::error_code ec;
  fs::create_directories(boot_marker(options_.root).parent_path(), ec);
  if (ec) return fwcode::kAccessDenied;
  if (!files::replace_file(boot_marker(options_.root), "boot\n", {}, 0644)) return fwcode::kAccessDenied;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  files::remove_file(next_file(options_.root));  // a commit the restart cut short never happened
  auto state = read_state(store_file(options_.root));
  if (!state) return state.error();
  // What a restart forgets: objects that were neither persistent nor boot-time.
  fwstate::State kept = *state;
  std::erase_if(kept.providers, [](auto& p) { return !(p.flags & kObjectFlagPersistent); });
  std::erase_if(kept.sublayers, [&](auto& l) { return !(l.flags & kObjectFlagPersistent) || !kept.find_provider(l.provider); });
  std::erase_if(kept.filters, [&](auto& f) {
    return !(f.flags & (kFilterFlagPersistent | kFilterFlagBoottime)) || !kept.find_sublayer(f.sublayer) ||
           !kept.find_provider(f.provider);
  });
  if (kept.filters.size() != state->filters.size() || kept.sublayers.size() != state->sublayers.size() ||
      kept.providers.size() != state->providers.size())
    return LinuxFirewallSession::commit_locked(*this, kept);
  return LinuxFirewallSession::apply_locked(*this, *state);
}

WinCode LinuxFirewall::end_boot_phase() {
  if (auto code = ensure_store_dir(options_.root)) return code;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  if (!files::remove_file(boot_marker(options_.root))) return fwcode::kAccessDenied;
  if (auto code = reconcile_locked(*this, sink_)) return code;
  auto state = read_state(store_file(options_.root));
  if (!state) return state.error();
  return LinuxFirewallSession::apply_locked(*this, *state);
}

FwResult<fs::path> LinuxFirewall::program_cgroup(const AppId& app_id) {
  auto cg = find_cgroup2(options_.cgroup2_mount);
  if (!cg) return std::unexpected(cg.error());
  const std::string name = cgroup_folder_name(app_id);
  const fs::path dir = cg->mount / "vuvo.apps" / name;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  // Recorded before it exists, so no folder of ours is ever unrecorded.
  if (ensure_store_dir(options_.root) != fwcode::kSuccess ||
      !files::append_line(cgroup_record(options_.root), name + "\n", 0644))
    return std::unexpected(fwcode::kAccessDenied);
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fwcode::kAccessDenied);
  return dir;
}

void LinuxFirewall::remove_unused_program_cgroups_locked(const fwstate::State& state) {
  auto record = files::read_file(cgroup_record(options_.root), {.max_bytes = 1u << 20});
  if (!record) return;
  auto cg = find_cgroup2(options_.cgroup2_mount);
  if (!cg) return;
  std::set<std::string> needed, recorded;
  for (const auto& f : state.filters)
    for (const auto& c : f.conditions)
      if (c.field == ConditionField::ale_app_id) needed.insert(cgroup_folder_name(c.app_id));
  std::string_view rest = *record;
  std::size_t lines = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++lines;
    if (line.size() == 16 && line.find_first_not_of("0123456789abcdef") == std::string_view::npos)
      recorded.emplace(line);
  }
  for (const auto& name : recorded) {
    // A filter that names the program holds the cgroup's identity in the kernel (nftables resolves
    // the folder once, when the rule is loaded): a new folder of the same name would not match it.
    if (needed.contains(name)) continue;
    const fs::path dir = cg->mount / "vuvo.apps" / name;
    cgroup2::remove_abandoned_jobs(dir);
    ::rmdir(dir.c_str());  // refused while a process or a job still lives in it
  }
  // Names stay recorded (a launcher may make the folder again from a path it keeps); repeats of a
  // name are folded away now and then.
  if (lines > 4 * recorded.size() + 16) {
    std::string text;
    for (const auto& name : recorded) text += name + "\n";
    (void)files::replace_file(cgroup_record(options_.root), text, {}, 0644);
  }
}

WinCode LinuxFirewall::remove_unused_program_cgroups() {
  if (auto code = ensure_store_dir(options_.root)) return code;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  auto state = read_state(store_file(options_.root));
  if (!state) return state.error();
  remove_unused_program_cgroups_locked(*state);
  return fwcode::kSuccess;
}

WinCode LinuxFirewall::place_process(pid_t pid, const fs::path& program) {
  struct stat want {}, have {};
  if (::stat(program.c_str(), &want) != 0) return fwcode::kFileNotFound;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &have) != 0) return fwcode::kNotFound;
  if (want.st_dev != have.st_dev || want.st_ino != have.st_ino) return fwcode::kAccessDenied;
  auto id = get_app_id(program);
  if (!id) return id.error();
  // Twice: the folder may have been removed as unused between its lookup and the write.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto dir = program_cgroup(*id);
    if (!dir) return dir.error();
    std::ofstream procs(*dir / "cgroup.procs");
    procs << pid << '\n';
    procs.flush();
    if (procs) return fwcode::kSuccess;
  }
  return fwcode::kAccessDenied;
}

}  // namespace vuvo::platform
