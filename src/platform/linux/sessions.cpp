#include "platform/sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/linux/trusted_file.h"
#include "support/files.h"
#include "support/json.h"
#include "support/unique_fd.h"

namespace vuvo::platform {
namespace {

// {"active_console_session": N, "sessions": [{"leader": pid, "leader_start": ticks, "session": N}]}
struct MapEntry {
  pid_t leader = 0;
  std::uint64_t leader_start = 0;
  std::uint32_t session = 0;
};
struct SessionMap {
  std::uint32_t console = kNoConsoleSession;
  std::vector<MapEntry> sessions;
};

Result<SessionMap> parse_map(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  static constexpr json::Field top[] = {{"active_console_session"}, {"sessions"}};
  auto slots = json::read_record(*doc, top);
  if (!slots) return std::unexpected(slots.error());
  SessionMap map;
  auto console = json::as_u32(*(*slots)[0]);
  if (!console) return std::unexpected(console.error());
  map.console = *console;
  if (!(*slots)[1]->is_array()) return fail("wrong_type", "sessions");
  for (const auto& item : *(*slots)[1]) {
    static constexpr json::Field fields[] = {{"leader"}, {"leader_start"}, {"session"}};
    auto entry = json::read_record(item, fields);
    if (!entry) return std::unexpected(entry.error());
    auto leader = json::as_u32(*(*entry)[0]);
    auto start = json::as_u64(*(*entry)[1]);
    auto session = json::as_u32(*(*entry)[2]);
    if (!leader || !start || !session) return fail("wrong_type", "session entry");
    map.sessions.push_back({static_cast<pid_t>(*leader), *start, *session});
  }
  return map;
}

Result<SessionMap> load_map(const std::filesystem::path& root) {
  auto text = linux_detail::read_trusted_file(session_map_path(root));
  if (!text) {
    if (text.error().code == "not_found") return SessionMap{};
    if (text.error().code == "unsafe_owner") return fail("session_map_unsafe", text.error().message);
    return std::unexpected(text.error());
  }
  auto map = parse_map(*text);
  if (!map) return fail("io_error", "session map unreadable: " + map.error().code);
  return map;
}

// The last map read, with the identity of the file it came from. The pipe server asks for every
// client; a map whose file is still the same file, unchanged (inode, size, modification and change
// times, owner and mode as lstat sees them), is not read and parsed again. Any write, rename over it,
// chmod or chown changes that identity, so a change is still seen at once.
struct MapIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  uid_t owner = 0;
  mode_t mode = 0;
  bool operator==(const MapIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && owner == o.owner && mode == o.mode;
  }
};

// The identity of a map file that would pass the trusted read (folder and file root's alone, a
// regular file); nullopt otherwise, and then the full read reports why.
std::optional<MapIdentity> trusted_identity(const std::filesystem::path& folder_path, const std::filesystem::path& file) {
  auto root_alone = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  struct stat folder {}, st {};
  if (::lstat(folder_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !root_alone(folder))
    return std::nullopt;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_alone(st)) return std::nullopt;
  return MapIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_uid, st.st_mode};
}

Result<void> store_map(const std::filesystem::path& root, const SessionMap& map) {
  auto folder = linux_detail::ensure_trusted_folder(session_map_path(root).parent_path());
  if (!folder) return folder;
  json::Record doc;
  doc["active_console_session"] = map.console;
  doc["sessions"] = json::Record::array();
  for (const auto& e : map.sessions) {
    json::Record item;
    item["leader"] = e.leader;
    item["leader_start"] = e.leader_start;
    item["session"] = e.session;
    doc["sessions"].push_back(item);
  }
  return files::replace_file(session_map_path(root), json::dump(doc) + "\n", {}, 0644);
}

}  // namespace

std::filesystem::path session_map_path(const std::filesystem::path& root) {
  return root / "var/lib/vuvo/sessions.json";
}

// The parsed map and what was learnt about its leaders, kept between queries.
struct EmulatedSessions::Cache {
  explicit Cache(const std::filesystem::path& root) : file(session_map_path(root)), folder(file.parent_path()) {}
  const std::filesystem::path file, folder;
  std::mutex mutex;
  std::optional<MapIdentity> identity;  // of the file `map` came from; none: read it at the next query
  SessionMap map;
  // A leader the map names, once its pid and start time were seen to match: a pidfd on it, or none
  // when it has ended since (for as long as the map stays as it is: a process that ended does not
  // come back, even if a new one gets its pid within the same clock tick).
  struct Leader {
    pid_t pid = 0;
    std::uint64_t start = 0;
    UniqueFd pidfd;
  };
  std::vector<Leader> leaders;

  // A leader that has ended keeps its record (it stands for nothing while the map stays as it is) but
  // not its descriptor, whichever entry the question is about: log-ons come and go, and each ended
  // one would otherwise keep a pidfd open for as long as the map names it.
  void release_ended_leaders() {
    for (auto& held : leaders) {
      if (held.pidfd.valid() && !linux_detail::pidfd_shows_alive(held.pidfd.get())) held.pidfd.reset();
    }
  }

  // The map as the file holds it now. Kept under the identity seen before the read: a file changed in
  // between shows another identity at the next look, which reads it again.
  Result<const SessionMap*> current(const std::filesystem::path& root) {
    release_ended_leaders();
    const auto before = trusted_identity(folder, file);
    if (before && identity && *identity == *before) return &map;
    identity.reset();
    auto fresh = load_map(root);
    if (!fresh) return std::unexpected(fresh.error());
    map = std::move(*fresh);
    identity = before;
    // Only leaders the map still names are worth a descriptor. That an entry's leader ended is known
    // of the map it was seen in: a writer may have put the pid in again since, for a new leader that
    // started within the same clock tick, so that entry is looked at afresh.
    std::erase_if(leaders, [&](const Leader& held) {
      return !held.pidfd.valid() || std::none_of(map.sessions.begin(), map.sessions.end(), [&](const MapEntry& e) {
        return e.leader == held.pid && e.leader_start == held.start;
      });
    });
    return &map;
  }

  // True while the entry's leader is the process the map recorded.
  bool leader_stands(const MapEntry& entry) {
    auto held = std::find_if(leaders.begin(), leaders.end(), [&](const Leader& l) {
      return l.pid == entry.leader && l.start == entry.leader_start;
    });
    if (held != leaders.end()) {
      if (linux_detail::pidfd_shows_alive(held->pidfd.get())) return true;
      held->pidfd.reset();
      return false;
    }
    // First look: the pidfd is taken before the start time is read, and the start time counts only
    // when the pidfd still shows its process alive afterwards, so both were about the same process.
    UniqueFd pidfd(linux_detail::open_pidfd(entry.leader));
    if (!pidfd.valid()) return false;
    auto stat = linux_detail::read_proc_stat(entry.leader);
    if (!stat || stat->start_time != entry.leader_start || !linux_detail::pidfd_shows_alive(pidfd.get())) return false;
    leaders.push_back({entry.leader, entry.leader_start, std::move(pidfd)});
    return true;
  }
};

EmulatedSessions::EmulatedSessions(std::filesystem::path root)
    : root_(std::move(root)), cache_(std::make_unique<Cache>(root_)) {}
EmulatedSessions::EmulatedSessions(EmulatedSessions&&) noexcept = default;
EmulatedSessions& EmulatedSessions::operator=(EmulatedSessions&&) noexcept = default;
EmulatedSessions::~EmulatedSessions() = default;

Result<std::uint32_t> EmulatedSessions::process_session(pid_t pid) const {
  auto proc = linux_detail::read_proc_stat(pid);
  if (!proc) return std::unexpected(proc.error());
  std::lock_guard lock(cache_->mutex);
  auto map = cache_->current(root_);
  if (!map) return std::unexpected(map.error());
  for (const auto& entry : (*map)->sessions) {
    if (entry.leader == proc->session && cache_->leader_stands(entry)) return entry.session;
  }
  return fail("no_session", "process is in no emulated session");
}

bool EmulatedSessions::in_console_session(pid_t pid, int pidfd) const {
  // getsid(0) would be the service's own session.
  if (pid <= 0 || pidfd < 0) return false;
  std::lock_guard lock(cache_->mutex);
  auto map = cache_->current(root_);
  if (!map || (*map)->console == kNoConsoleSession) return false;
  const pid_t session = ::getsid(pid);
  // The answer was about the client only if the client is still alive now: otherwise its pid may
  // already be another process's.
  if (session <= 0 || !linux_detail::pidfd_shows_alive(pidfd)) return false;
  for (const auto& entry : (*map)->sessions) {
    if (entry.leader == session && cache_->leader_stands(entry)) return entry.session == (*map)->console;
  }
  return false;
}

std::uint32_t EmulatedSessions::active_console_session() const {
  std::lock_guard lock(cache_->mutex);
  auto map = cache_->current(root_);
  return map ? (*map)->console : kNoConsoleSession;
}

Result<uid_t> EmulatedSessions::session_user(std::uint32_t session) const {
  auto map = load_map(root_);
  if (!map) return std::unexpected(map.error());
  for (const auto& entry : map->sessions) {
    if (entry.session != session) continue;
    auto leader = linux_detail::read_proc_stat(entry.leader);
    if (!leader || leader->start_time != entry.leader_start) continue;
    // The first field of "Uid:" is the real uid: the identity the user signed in with, whatever the
    // process may have switched its effective uid to.
    std::ifstream status("/proc/" + std::to_string(entry.leader) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream fields(line.substr(4));
      unsigned long uid = 0;
      if (fields >> uid) {
        // Re-check the leader: the pid must still be the one the map names after the read.
        auto again = linux_detail::read_proc_stat(entry.leader);
        if (again && again->start_time == entry.leader_start) return static_cast<uid_t>(uid);
      }
      break;
    }
  }
  return fail("no_session", "no live leader of the session");
}

Result<void> SessionMapWriter::assign(pid_t leader, std::uint32_t session) {
  auto proc = linux_detail::read_proc_stat(leader);
  if (!proc) return std::unexpected(proc.error());
  if (proc->session != leader) return fail("not_session_leader");
  auto map = load_map(root_);
  if (!map) return std::unexpected(map.error());
  std::erase_if(map->sessions, [&](const MapEntry& e) { return e.leader == leader; });
  map->sessions.push_back({leader, proc->start_time, session});
  return store_map(root_, *map);
}

Result<void> SessionMapWriter::set_active_console_session(std::uint32_t session) {
  auto map = load_map(root_);
  if (!map) return std::unexpected(map.error());
  map->console = session;
  return store_map(root_, *map);
}

}  // namespace vuvo::platform
