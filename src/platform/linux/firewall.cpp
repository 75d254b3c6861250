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
// The snapshot: every object as of one generation, the format every earlier version wrote.
fs::path store_file(const fs::path& root) { return store_dir(root) / "objects.json"; }
fs::path snapshot_temp(const fs::path& root) { return store_dir(root) / "objects.json.tmp"; }
// The transactions committed since the snapshot, one checksummed record each.
fs::path journal_file(const fs::path& root) { return store_dir(root) / "objects.journal"; }
// A commit in flight of an earlier version, which wrote the whole next store here before the ruleset
// swap and renamed it over the store after. A store such a version left is still finished or dropped.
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
  // Every session starts here: a folder already ours with its mode is told by one lstat, without
  // creating or changing anything.
  if (auto info = files::stat_nofollow(dir);
      info && info->is_directory && trusted(*info) && (info->mode & 07777) == 0755)
    return fwcode::kSuccess;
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

constexpr std::size_t kMaxJournalBytes = 2 * kMaxStoreBytes;

using FileStamp = LinuxFirewall::FileStamp;
using StoreStamp = LinuxFirewall::StoreStamp;

// A file's stamp; all zero for a file that does not exist yet, nullopt when it cannot be told.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::optional<FileStamp>(FileStamp{}) : std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec, st.st_mode, st.st_uid,
                   st.st_gid};
}
bool exists(const FileStamp& stamp) { return stamp != FileStamp{}; }

// The files' stamps alone (mark 0): the caller sets the mark.
std::optional<StoreStamp> store_files(const fs::path& root) {
  const auto snapshot = file_stamp(store_file(root));
  const auto journal = file_stamp(journal_file(root));
  if (!snapshot || !journal) return std::nullopt;
  return StoreStamp{*snapshot, *journal, 0};
}
bool same_files(const StoreStamp& a, const StoreStamp& b) { return a.snapshot == b.snapshot && a.journal == b.journal; }

// Whether the journal holds nothing at `end` but zeros (or ends there): no record follows the one
// that ends there. What the reader sees too: it stops at a zero length.
bool nothing_past(const fs::path& path, std::size_t end) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[8];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, static_cast<off_t>(end));
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n >= 0 && std::all_of(head, head + n, [](char c) { return c == 0; });
}

FwResult<std::string> read_journal_bytes(const fs::path& path) {
  auto info = files::stat_nofollow(path);
  if (!info) return std::unexpected(fwcode::kAccessDenied);
  if (!info->exists) return std::string();
  if (!info->is_regular || !trusted(*info)) return std::unexpected(fwcode::kAccessDenied);
  auto text = files::read_file(path, {.max_bytes = kMaxJournalBytes, .follow_links = false});
  if (!text) return std::unexpected(text.error().code == "not_found" ? fwcode::kFileNotFound : fwcode::kInvalidData);
  return std::move(*text);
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
  using Change = fwstate::Change;
  using LoadedStore = LinuxFirewall::LoadedStore;

  // `verified`: what open_session found the live table verified against, when it could tell.
  LinuxFirewallSession(LinuxFirewall& fw, std::optional<LinuxFirewall::Verified> verified)
      : fw_(fw), verified_(std::move(verified)) {}
  ~LinuxFirewallSession() override {
    if (staged_) abort_transaction();
  }

  WinCode begin_transaction() override {
    if (staged_) return fwcode::kTxnInProgress;
    if (auto code = lock_.acquire(root(), LOCK_EX, fw_.options_.lock_wait_ms)) return code;
    auto loaded = fw_.load_store();
    if (!loaded) {
      lock_.release();
      return loaded.error();
    }
    // The spare copy the last commit left, when it is of this very store: no filter is copied.
    if (auto spare = fw_.take_spare(loaded->stamp, loaded->state->generation))
      staged_ = std::move(*spare);
    else
      staged_ = *loaded->state;
    base_ = std::move(*loaded);
    changes_.clear();
    return fwcode::kSuccess;
  }

  WinCode commit_transaction() override {
    if (!staged_) return fwcode::kNoTxnInProgress;
    const RulesetOperation operation(fw_.sink_);
    if (auto code = commit_locked(fw_, *staged_, &changes_, base_)) return code;  // stays open; the caller aborts
    staged_.reset();
    auto started_from = std::move(base_.state);
    base_ = {};
    fw_.keep_spare(std::move(started_from), changes_);
    changes_.clear();
    lock_.release();
    return fwcode::kSuccess;
  }

  WinCode abort_transaction() override {
    if (!staged_) return fwcode::kNoTxnInProgress;
    staged_.reset();
    changes_.clear();
    base_ = {};
    lock_.release();
    return fwcode::kSuccess;
  }

  WinCode add_provider(const Provider& provider) override {
    return change({.kind = Change::Kind::add_provider, .provider = provider});
  }
  WinCode add_sublayer(const Sublayer& sublayer) override {
    return change({.kind = Change::Kind::add_sublayer, .sublayer = sublayer});
  }
  WinCode delete_provider(const Guid& key) override {
    return change({.kind = Change::Kind::delete_provider, .key = key});
  }
  WinCode delete_sublayer(const Guid& key) override {
    return change({.kind = Change::Kind::delete_sublayer, .key = key});
  }
  WinCode add_filter(const Filter& filter) override {
    return change({.kind = Change::Kind::add_filter, .filter = filter});
  }
  WinCode delete_filter(const Guid& key) override {
    return change({.kind = Change::Kind::delete_filter, .key = key});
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

  // Swaps the ruleset for `state` and writes it; the store lock must be held. `changes` are what made
  // `state` out of `base` (a journal record); without them the whole state is written as a new
  // snapshot. On success `state` has the next generation and has moved into the firewall's copy of the
  // store; on failure it is as it was. Used by sessions and by the boot steps.
  static WinCode commit_locked(LinuxFirewall& fw, fwstate::State& state, const std::vector<Change>* changes,
                               const LoadedStore& base);
  static WinCode apply_locked(LinuxFirewall& fw, const fwstate::State& state);
  static FwResult<Load> prepare_load(LinuxFirewall& fw, const fwstate::State& state,
                                     std::optional<std::uint64_t> from, const std::vector<Change>* changes = nullptr,
                                     const fwstate::State* base = nullptr);
  static FwResult<std::optional<RulesetStamp>> run_load(LinuxFirewall& fw, Load& load,
                                                        const fwstate::State& state);

 private:
  const fs::path& root() const { return fw_.options_.root; }

  WinCode change(const Change& c) {
    if (staged_) {
      if (auto code = fwstate::apply_change(*staged_, c)) return code;
      changes_.push_back(c);
      return fwcode::kSuccess;
    }
    // A change outside a transaction is a transaction of its own.
    if (auto code = begin_transaction()) return code;
    if (auto code = change(c)) {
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
    // The store files this session was opened against, unchanged since, are answered from the
    // firewall's copy without taking the lock: every lookup no longer reads the store.
    if (verified_) {
      const auto stamp = fw_.store_identity();
      if (stamp && *stamp == verified_->store)
        if (auto cached = fw_.loaded_if(*stamp)) return cached;
    }
    StoreLock shared;
    if (auto code = shared.acquire(root(), LOCK_SH, fw_.options_.lock_wait_ms)) return std::unexpected(code);
    auto loaded = fw_.load_store();
    if (!loaded) return std::unexpected(loaded.error());
    return loaded->state;
  }

  LinuxFirewall& fw_;
  std::optional<LinuxFirewall::Verified> verified_;
  StoreLock lock_;
  std::optional<fwstate::State> staged_;
  std::vector<Change> changes_;  // what the open transaction did to staged_, in order
  LoadedStore base_;             // the committed store the transaction started from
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
      auto base = fw.cgroup_base();
      if (!base) return std::unexpected(base.error());
      const std::string name = dir->filename().string();
      return fwstate::CgroupMatch{(fs::path(base->nft_path) / "vuvo.apps" / name).lexically_normal().string(),
                                  base->depth + 2};
    };
    return resolved->emplace(id.bytes, resolve()).first->second;
  };
  return context;
}

}  // namespace

// `from` is the generation of the store whose rules the live table holds, when the caller knows it;
// `changes`, what made `state` out of that store (`base`), when the caller has them.
FwResult<Load> LinuxFirewallSession::prepare_load(LinuxFirewall& fw, const fwstate::State& state,
                                                  std::optional<std::uint64_t> from,
                                                  const std::vector<Change>* changes, const fwstate::State* base) {
  RulesetSink& sink = fw.sink_;
  Load load;
  const auto context = render_context(fw);
  load.boot_phase = context.boot_phase;
  if (sink.reports_handles()) load.before = sink.ruleset_stamp();
  // The rules this process last loaded, when nothing has changed the ruleset since: only the changes
  // go to the kernel then, and the whole table's text is not needed. The record is handed over: the
  // batch's outcome decides what is recorded next.
  std::optional<LinuxFirewall::LiveRules> live;
  if (load.before && from && !state.empty()) live = fw.take_live_rules(*load.before, *from);
  // With the transaction's changes, only the filters it touched are rendered and compared: the cost
  // of a commit follows its changes, not the filters in place.
  if (live && changes && base && base->generation == *from && live->boot_phase == context.boot_phase) {
    auto touched = fwstate::render_touched(std::move(live->rules), *base, state, state.generation, *changes, context);
    if (!touched) return std::unexpected(touched.error());
    load.changes = std::move(*touched);
    load.batch = load.changes->batch;
    return load;
  }
  auto rendered = fwstate::render_with_shape(state, context, !live);
  if (!rendered) return std::unexpected(rendered.error());
  load.rendered = std::move(*rendered);
  if (live) load.changes = fwstate::render_changes(live->rules, *from, load.rendered, state.generation);
  load.batch = load.changes ? load.changes->batch : load.rendered.batch;
  return load;
}

namespace {

// The handles of the rules a batch of changes added, without listing the table. The kernel numbers
// the objects of a table from one counter, in the order a batch makes them: the batch's generation
// chain first, then each added rule in turn (after the anonymous set of a rule that has one, which
// libnftables makes just before it). Every guess is checked by asking for the rule at that handle,
// which must carry the added filter's key in the added rule's chain; a guess that fails sends the
// caller back to the whole dump.
bool locate_added(RulesetSink& sink, const fwstate::Changes& changes, std::vector<fwstate::LiveRule>& rules,
                  std::uint64_t generation) {
  // One request per added rule: a transaction that adds many (the first load of a large store) is
  // cheaper with the one dump.
  if (!changes.renamed || changes.added > 32) return false;
  // The kernel's own echo of the batch it committed, when the batch asked for one: every added rule
  // must be in it once, in its chain with its key, and nothing else.
  if (auto echoed = sink.added_rules()) {
    std::map<std::pair<std::string, std::string>, std::uint64_t> by_key;
    for (auto& rule : *echoed)
      if (!by_key.emplace(std::pair{std::move(rule.chain), std::move(rule.comment)}, rule.handle).second) return false;
    std::vector<std::pair<std::size_t, std::uint64_t>> found;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].handle != 0) continue;
      const auto at = by_key.find({rules[i].chain, rules[i].key});
      if (at == by_key.end()) return false;
      found.emplace_back(i, at->second);
    }
    if (found.size() != by_key.size()) return false;
    for (const auto& [i, handle] : found) rules[i].handle = handle;
    return true;
  }
  auto chain = sink.chain_handle("gen_" + std::to_string(generation));
  if (!chain || !*chain) return false;
  std::uint64_t next = **chain;
  std::vector<std::pair<std::size_t, std::uint64_t>> found;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].handle != 0) continue;
    // The comment names the filter key in braces too: only what comes before it can hold a set.
    const std::string_view text = rules[i].text;
    next += text.substr(0, text.rfind(" comment \"")).find('{') != std::string_view::npos ? 2 : 1;
    auto rule = sink.rule_at(rules[i].chain, next);
    if (!rule || !*rule || (*rule)->comment != rules[i].key || (*rule)->chain != rules[i].chain) return false;
    found.emplace_back(i, next);
  }
  for (const auto& [i, handle] : found) rules[i].handle = handle;
  return true;
}

}  // namespace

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
  std::vector<fwstate::LiveRule> rules = load.changes ? std::move(load.changes->rules) : std::move(load.rendered.rules);
  // The handles are read back after the batch and before the stamp: when the stamp is one step past
  // the one taken before the batch, nothing but this batch changed the ruleset until the read. Handles
  // that came with the kernel's own echo of the batch need no read after it: then the generation the
  // batch's commit reported is that stamp.
  const bool located = load.changes && load.before && !state.empty() && locate_added(fw.sink_, *load.changes, rules, state.generation);
  auto handles = located ? FwResult<std::vector<RuleHandle>>{} : fw.sink_.rule_handles();
  const bool read_after = !located || !fw.sink_.added_rules();
  auto after = read_after ? std::nullopt : fw.sink_.committed_stamp();
  if (!after) after = fw.sink_.ruleset_stamp();
  const bool ours_only = (located || handles) && load.before && after && after->netns_dev == load.before->netns_dev &&
                         after->netns_ino == load.before->netns_ino &&
                         after->generation == static_cast<std::uint32_t>(load.before->generation + 1);
  // The kernel must hold exactly the rendered rules, each once, for the record to stand for it: the
  // rules of the record the batch started from (nobody changed the ruleset between) with the batch's
  // changes, whose added rules were each found by handle; or every rule as a dump lists it.
  bool complete = ours_only && !state.empty() && (located || handles->size() == rules.size());
  if (complete && !located) {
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
  fw.remember_live_rules(LinuxFirewall::LiveRules{*after, state.generation, load.boot_phase, std::move(rules)});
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

namespace {

void step(const LinuxFirewall& fw, std::string_view name) {
  if (fw.options().on_commit_step) fw.options().on_commit_step(name);
}

// Writes all of `data` at `offset`, going on after short writes and interruptions.
bool pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// How far past a record that grows the journal the file is filled with zeros, so the next records
// are written into space the file already has: the flush of a write that changes neither the file's
// size nor its blocks carries only the data (ext4: no journal commit of the inode), about half of a
// growing write's flush here.
constexpr std::size_t kJournalWriteAhead = 32 * 1024;

// Appends one record where the journal's last whole record ends (cutting off a torn tail first) and,
// when `flush`, flushes it: the one flush of an ordinary commit. The folder is flushed too when the
// journal is new. A record left unflushed is still read by every process (the page cache holds it,
// and survives a kill); only a power loss can take it, and then the records after it with it. Returns
// where the zeros written ahead of the next record now end; nullopt when the record was not written.
std::optional<std::size_t> append_record(const LinuxFirewall& fw, const LinuxFirewall::LoadedStore& base,
                                         std::string_view record, bool flush, std::size_t bound) {
  const fs::path path = journal_file(fw.options().root);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const off_t end = static_cast<off_t>(base.journal_end);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
            (st.st_mode & 022) == 0;
  // The file as the store was read: its records, then nothing or only the zeros a commit wrote ahead.
  // Anything else past the last record (a torn tail, zeros with a torn record among them) is cut off.
  const off_t zeros_end = std::max(end, static_cast<off_t>(base.journal_zeros_end));
  const bool clean = st.st_size == zeros_end;
  // A record written where the file was cut (an emptied journal, a torn tail cut off) lies over bytes
  // that may still be on the disk: until its flush carries the cut, a power loss could leave an old
  // whole record in front of a newer one. Such a record is always flushed; past it, the journal only
  // grows into space the disk never held anything else in (the zeros written ahead included: they
  // were written only where the file grew).
  if (ok && (end == 0 || !clean)) flush = true;
  ok = ok && (clean || ::ftruncate(fd, end) == 0);
  off_t size = clean ? zeros_end : end;
  const off_t record_end = end + static_cast<off_t>(record.size());
  std::string grown;
  std::string_view data = record;
  if (record_end > size) {
    // Zeros after the record, up to a whole 4 KiB block, as far as the journal's bound allows.
    const std::size_t wanted = std::min(static_cast<std::size_t>(record_end) + kJournalWriteAhead,
                                        std::max(bound, static_cast<std::size_t>(record_end)));
    const std::size_t target = (wanted + 4095) / 4096 * 4096;
    grown.reserve(target - static_cast<std::size_t>(end));
    grown.append(record);
    grown.resize(target - static_cast<std::size_t>(end), '\0');
    data = grown;
    size = static_cast<off_t>(target);
  }
  ok = ok && pwrite_all(fd, data, end);
  if (ok) step(fw, "appended");
  ok = ok && (!flush || ::fdatasync(fd) == 0);
  // A record that may not have reached the disk is taken back: the caller is told the commit failed.
  // The cut is flushed too: some of the record may have been written back already, and a power loss
  // must not bring back, whole, a record whose commit was reported failed.
  if (!ok && ::ftruncate(fd, end) == 0 && ::fsync(fd) == 0) step(fw, "cut_flushed");
  ::close(fd);
  if (!ok) return std::nullopt;
  if (flush) step(fw, "flushed");
  // The journal's name, once, even when its first record is not flushed: a later record's flush
  // carries the file's data, not its folder entry.
  if (!exists(base.stamp.journal)) sync_dir(store_dir(fw.options().root));
  return static_cast<std::size_t>(size);
}

// Writes the whole state as the new snapshot (written aside, flushed, renamed over the old one, the
// folder flushed) and then empties the journal. The emptying needs no flush of its own: every record
// it held is at or below the snapshot's generation, and one that comes back after a power loss is
// skipped on reading.
bool write_snapshot(const LinuxFirewall& fw, const LinuxFirewall::LoadedStore& base, const fwstate::State& state) {
  const fs::path& root = fw.options().root;
  const std::string text = fwstate::serialize(state);
  const int fd = ::open(snapshot_temp(root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = static_cast<bool>(files::write_all(fd, text, snapshot_temp(root)));
  if (ok) step(fw, "snapshot_written");
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(snapshot_temp(root).c_str(), store_file(root).c_str()) != 0) {
    ::unlink(snapshot_temp(root).c_str());
    return false;
  }
  sync_dir(store_dir(root));
  step(fw, "snapshot_renamed");
  if (exists(base.stamp.journal)) {
    const int jfd = ::open(journal_file(root).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (jfd >= 0) {
      (void)!::ftruncate(jfd, 0);
      ::close(jfd);
    }
    step(fw, "journal_emptied");
  }
  return true;
}

}  // namespace

WinCode LinuxFirewallSession::commit_locked(LinuxFirewall& fw, fwstate::State& state,
                                            const std::vector<Change>* changes, const LoadedStore& base) {
  const fs::path& root = fw.options_.root;
  // The store the transaction staged is the committed one: the exclusive lock is held throughout.
  const std::uint64_t from = state.generation;
  state.generation = from + 1;
  auto undo = [&](WinCode code) {
    state.generation = from;
    return code;
  };
  auto load = prepare_load(fw, state, from, changes, base.state.get());
  if (!load) return undo(load.error());
  // Order: the ruleset, then the store. A crash in between leaves the kernel one generation ahead of
  // the store; the next session finds the table differing from the store (its generation chain) and
  // renders the committed store again, so the transaction never happened. A batch the kernel refuses
  // has not touched the store at all.
  auto recorded = run_load(fw, *load, state);
  if (!recorded) return undo(recorded.error());
  step(fw, "loaded");
  const std::string record = changes ? fwstate::encode_record(state.generation, *changes) : std::string();
  const std::size_t bound = fw.options_.journal_bound != 0
                                ? fw.options_.journal_bound
                                : std::max<std::size_t>(64 * 1024, base.stamp.snapshot.size);
  const bool snapshot_due = !changes || !exists(base.stamp.snapshot) || base.journal_end + record.size() > bound ||
                            record.size() > 8 + fwstate::kMaxRecordBytes;
  // A record needs its flush before the commit returns only when losing it in a power loss could
  // leave the restarted machine more open than this transaction left it: a record that only adds
  // persistent permits, deletes persistent blocks or touches objects a restart forgets anyway is
  // carried to disk by the next flush (docs/firewall.md, "Flushing only what a restart keeps").
  const bool flush = !changes || !base.state || fwstate::must_reach_disk(*changes, *base.state);
  std::optional<std::size_t> zeros_end;
  if (!snapshot_due) zeros_end = append_record(fw, base, record, flush, bound);
  const bool written = snapshot_due ? write_snapshot(fw, base, state) : zeros_end.has_value();
  // The mark is the generation just written: the exclusive lock is still held.
  auto stamp = store_files(root);
  if (stamp) stamp->mark = state.generation;
  if (!written || !stamp) {
    // The store still holds the committed generation: the kernel goes back to it.
    if (base.state) apply_locked(fw, *base.state);
    return undo(fwcode::kGenFailure);
  }
  // The store's stamp just taken is the one the verification stands on: no second look at the files.
  if (*recorded) fw.remember_verified(LinuxFirewall::Verified{**recorded, *stamp, load->boot_phase});
  // Not a const object: once nothing else holds it, the next commit may reuse it (keep_spare).
  std::shared_ptr<const fwstate::State> committed = std::make_shared<fwstate::State>(std::move(state));
  fw.remember_loaded({*stamp, snapshot_due ? 0 : base.journal_end + record.size(), zeros_end.value_or(0), committed});
  fw.remove_unused_program_cgroups_locked(*committed);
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
  auto committed = fw.load_store();
  if (!committed) return committed.error();
  if (*live && **live == committed->state->generation) return fwcode::kSuccess;
  return LinuxFirewallSession::apply_locked(fw, *committed->state);
}

}  // namespace

namespace {

// Whether the kernel holds the rules the committed store renders to: every chain with its hook and
// every rule in its place. A missing table, a table of another generation, a flushed chain or a
// deleted rule all mean someone else (a flush, a reload of the machine's own firewall, a hand-made
// `nft delete rule`) took rules away while the store still says they are in force.
FwResult<bool> live_matches_store(LinuxFirewall& fw, RulesetSink& sink) {
  auto loaded = fw.load_store();
  if (!loaded) return std::unexpected(loaded.error());
  const fwstate::State& committed = *loaded->state;
  if (committed.empty()) return true;
  auto expected = fwstate::render_with_shape(committed, render_context(fw), false);
  if (!expected) return std::unexpected(expected.error());
  auto live = sink.live_table();
  if (!live) return std::unexpected(live.error());
  return *live && **live == expected->shape;
}

}  // namespace

FwResult<std::unique_ptr<FirewallSession>> LinuxFirewall::open_session() {
  if (auto code = ensure_store_dir(options_.root)) return std::unexpected(code);
  const RulesetOperation operation(sink_);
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
    auto committed = load_store();
    if (!committed) return std::unexpected(committed.error());
    if (auto code = LinuxFirewallSession::apply_locked(*this, *committed->state)) return std::unexpected(code);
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
  const auto identity = store_identity();
  if (!identity) return std::nullopt;
  return Verified{ruleset, *identity, boot_phase};
}

std::optional<std::uint64_t> LinuxFirewall::known_mark(const StoreStamp& files) {
  std::optional<StoreStamp> known;
  std::size_t end = 0;
  {
    std::lock_guard lock(verified_mutex_);
    if (loaded_ && same_files(loaded_->stamp, files)) known = loaded_->stamp, end = loaded_->journal_end;
    else if (marked_ && same_files(marked_->stamp, files)) known = marked_->stamp, end = marked_->journal_end;
  }
  if (known && (!exists(files.journal) || nothing_past(journal_file(options_.root), end))) return known->mark;
  return std::nullopt;
}

std::optional<LinuxFirewall::StoreStamp> LinuxFirewall::store_identity() {
  auto stamp = store_files(options_.root);
  if (!stamp) return std::nullopt;
  if (const auto mark = known_mark(*stamp)) {
    stamp->mark = *mark;
    return stamp;
  }
  // Files this process has not read as they are now (another process committed, say): the mark is
  // read from them, once, and kept for these stamps. Without the lock: a record being written is a
  // torn tail here, which the next look at where it begins tells.
  std::optional<std::uint64_t> generation;
  std::size_t journal_end = 0;
  if (exists(stamp->journal)) {
    auto bytes = read_journal_bytes(journal_file(options_.root));
    auto journal = bytes ? fwstate::read_journal(*bytes) : FwResult<fwstate::JournalRead>(std::unexpected(bytes.error()));
    if (journal) {
      journal_end = journal->valid_end;
      if (!journal->records.empty()) generation = journal->records.back().generation;
    }
    if (!journal) journal_end = std::string::npos;
  }
  if (!generation && journal_end != std::string::npos)
    if (auto state = read_state(store_file(options_.root))) generation = state->generation;
  std::lock_guard lock(verified_mutex_);
  const auto after = store_files(options_.root);
  if (generation && after && same_files(*after, *stamp)) {
    stamp->mark = *generation;
    marked_ = LoadedStore{*stamp, journal_end, journal_end, nullptr};
  } else {
    stamp->mark = kUnseenMark | ++unseen_marks_;
  }
  return stamp;
}

FwResult<LinuxFirewall::LoadedStore> LinuxFirewall::load_store() {
  // The files' mark is what this load reads anyway: only a known one is looked up first, so files
  // this process has not read are read once, not once for their mark and again for the store.
  const auto stamp = store_files(options_.root);
  if (!stamp) return std::unexpected(fwcode::kAccessDenied);
  if (const auto mark = known_mark(*stamp)) {
    std::lock_guard lock(verified_mutex_);
    if (loaded_ && same_files(loaded_->stamp, *stamp) && loaded_->stamp.mark == *mark) return *loaded_;
  }
  auto state = read_state(store_file(options_.root));
  if (!state) return std::unexpected(state.error());
  LoadedStore loaded;
  loaded.stamp = *stamp;
  if (exists(stamp->journal)) {
    auto bytes = read_journal_bytes(journal_file(options_.root));
    if (!bytes) return std::unexpected(bytes.error());
    auto journal = fwstate::read_journal(*bytes);
    if (!journal) return std::unexpected(journal.error());
    if (auto code = fwstate::replay(*state, journal->records)) return std::unexpected(code);
    loaded.journal_end = journal->valid_end;
    const bool zeros_past = bytes->find_first_not_of('\0', journal->valid_end) == std::string::npos;
    loaded.journal_zeros_end = zeros_past ? bytes->size() : journal->valid_end;
  }
  loaded.stamp.mark = state->generation;
  loaded.state = std::make_shared<fwstate::State>(std::move(*state));  // not const: see keep_spare
  // Kept only when the files did not change while they were read (they cannot under the lock; a
  // reader without it, which no caller is, would simply read again next time).
  if (const auto after = store_files(options_.root); after && same_files(*after, *stamp)) remember_loaded(loaded);
  return loaded;
}

std::shared_ptr<const fwstate::State> LinuxFirewall::loaded_if(const StoreStamp& stamp) {
  std::lock_guard lock(verified_mutex_);
  return loaded_ && loaded_->stamp == stamp ? loaded_->state : nullptr;
}

void LinuxFirewall::remember_loaded(LoadedStore loaded) {
  std::lock_guard lock(verified_mutex_);
  loaded_ = std::move(loaded);
}

void LinuxFirewall::remember_verified_at(const RulesetStamp& ruleset, bool boot_phase) {
  if (auto basis = verification_basis_at(ruleset, boot_phase)) remember_verified(*basis);
}

std::optional<LinuxFirewall::LiveRules> LinuxFirewall::take_live_rules(const RulesetStamp& stamp,
                                                                       std::uint64_t generation) {
  std::lock_guard lock(verified_mutex_);
  if (!live_rules_ || live_rules_->stamp != stamp || live_rules_->generation != generation) return std::nullopt;
  return std::exchange(live_rules_, std::nullopt);
}

void LinuxFirewall::remember_live_rules(std::optional<LiveRules> rules) {
  std::lock_guard lock(verified_mutex_);
  live_rules_ = std::move(rules);
}

std::shared_ptr<fwstate::State> LinuxFirewall::take_spare(const StoreStamp& stamp, std::uint64_t generation) {
  std::lock_guard lock(verified_mutex_);
  auto spare = std::exchange(spare_, std::nullopt);
  if (!spare || spare->stamp != stamp || spare->state->generation != generation) return nullptr;
  return std::move(spare->state);
}

void LinuxFirewall::keep_spare(std::shared_ptr<const fwstate::State> old, const std::vector<fwstate::Change>& changes) {
  StoreStamp stamp;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(verified_mutex_);
    spare_.reset();
    if (!loaded_ || !loaded_->state || loaded_->state == old) return;
    stamp = loaded_->stamp;
    generation = loaded_->state->generation;
  }
  // Changed only by its sole owner: the cache no longer names it, so with no other holder nobody
  // can reach it any more. Every state is made as a non-const object, so changing it is sound.
  if (!old || old.use_count() != 1 || old->generation + 1 != generation) return;
  std::shared_ptr<fwstate::State> state = std::const_pointer_cast<fwstate::State>(std::move(old));
  for (const auto& change : changes)
    if (fwstate::apply_change(*state, change) != fwcode::kSuccess) return;
  state->generation = generation;
  std::lock_guard lock(verified_mutex_);
  spare_ = Spare{stamp, std::move(state)};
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

std::optional<std::uint64_t> LinuxFirewall::change_number() {
  struct stat dir {};
  if (::lstat(store_dir(options_.root).c_str(), &dir) != 0) return std::nullopt;
  const auto next = files::stat_nofollow(next_file(options_.root));
  if (!next || next->exists) return std::nullopt;
  const auto basis = verification_basis();
  if (!basis) return std::nullopt;
  const Numbered now{*basis, {dir.st_dev, dir.st_ino, dir.st_uid, static_cast<std::uint64_t>(dir.st_mode & 022)}};
  std::lock_guard lock(verified_mutex_);
  if (numbered_ != now) {
    numbered_ = now;
    ++change_number_;
  }
  return change_number_;
}

bool LinuxFirewall::in_boot_phase() const {
  auto info = files::stat_nofollow(boot_marker(options_.root));
  return info && info->exists;
}

WinCode LinuxFirewall::boot_system() {
  const RulesetOperation operation(sink_);
  if (auto code = ensure_store_dir(options_.root)) return code;
  std::error_code ec;
  fs::create_directories(boot_marker(options_.root).parent_path(), ec);
  if (ec) return fwcode::kAccessDenied;
  if (!files::replace_file(boot_marker(options_.root), "boot\n", {}, 0644)) return fwcode::kAccessDenied;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  files::remove_file(next_file(options_.root));  // a commit the restart cut short never happened
  auto loaded = load_store();
  if (!loaded) return loaded.error();
  const auto state = loaded->state;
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
    return LinuxFirewallSession::commit_locked(*this, kept, nullptr, *loaded);
  return LinuxFirewallSession::apply_locked(*this, *state);
}

WinCode LinuxFirewall::end_boot_phase() {
  const RulesetOperation operation(sink_);
  if (auto code = ensure_store_dir(options_.root)) return code;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  if (!files::remove_file(boot_marker(options_.root))) return fwcode::kAccessDenied;
  if (auto code = reconcile_locked(*this, sink_)) return code;
  auto loaded = load_store();
  if (!loaded) return loaded.error();
  return LinuxFirewallSession::apply_locked(*this, *loaded->state);
}

FwResult<LinuxFirewall::CgroupBase> LinuxFirewall::cgroup_base() {
  {
    std::lock_guard lock(verified_mutex_);
    if (cgroup_base_) return *cgroup_base_;
  }
  auto cg = find_cgroup2(options_.cgroup2_mount);
  if (!cg) return std::unexpected(cg.error());
  std::error_code ec;
  const fs::path relative = fs::relative(cg->mount, "/sys/fs/cgroup", ec);
  CgroupBase base{cg->mount, cg->root_depth,
                  (ec || relative.empty() || relative.string().starts_with("..")) ? cg->mount.string() : relative.string()};
  std::lock_guard lock(verified_mutex_);
  cgroup_base_ = base;
  return base;
}

FwResult<fs::path> LinuxFirewall::program_cgroup(const AppId& app_id) {
  auto cg = cgroup_base();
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
  // The record is read again only when its stamp moved (every name added appends to it): a commit
  // that names no new program reads nothing.
  const fs::path record_path = cgroup_record(options_.root);
  const auto record_stamp = file_stamp(record_path);
  if (!record_stamp || !exists(*record_stamp)) return;
  std::optional<CgroupRecord> known;
  {
    std::lock_guard lock(verified_mutex_);
    if (cgroup_record_ && cgroup_record_->stamp == *record_stamp) known = cgroup_record_;
  }
  if (!known) {
    auto record = files::read_file(record_path, {.max_bytes = 1u << 20});
    if (!record) return;
    known.emplace();
    std::string_view rest = *record;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      ++known->lines;
      if (line.size() == 16 && line.find_first_not_of("0123456789abcdef") == std::string_view::npos)
        known->names.emplace(line);
    }
    // Kept only when the file did not move while it was read.
    if (file_stamp(record_path) == record_stamp) {
      known->stamp = *record_stamp;
      std::lock_guard lock(verified_mutex_);
      cgroup_record_ = known;
    }
  }
  auto cg = cgroup_base();
  if (!cg) return;
  std::set<std::string> needed;
  for (const auto& f : state.filters)
    for (const auto& c : f.conditions)
      if (c.field == ConditionField::ale_app_id) needed.insert(cgroup_folder_name(c.app_id));
  const std::set<std::string>& recorded = known->names;
  const std::size_t lines = known->lines;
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
    std::lock_guard lock(verified_mutex_);
    cgroup_record_.reset();
  }
}

WinCode LinuxFirewall::remove_unused_program_cgroups() {
  if (auto code = ensure_store_dir(options_.root)) return code;
  StoreLock lock;
  if (auto code = lock.acquire(options_.root, LOCK_EX, options_.lock_wait_ms)) return code;
  auto loaded = load_store();
  if (!loaded) return loaded.error();
  remove_unused_program_cgroups_locked(*loaded->state);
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
