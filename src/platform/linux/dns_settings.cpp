#include "platform/dns_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/linux/resolv_conf.h"
#include "support/files.h"
#include "support/ipv4.h"

namespace vuvo::platform {

namespace {

// The IP Helper's text holds at most 512 UTF-16 units with its terminating NUL.
constexpr std::size_t kMaxNameServerText = 511;
constexpr std::size_t kMaxStateBytes = 64 * 1024;

bool is_name_server_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
         c == ',' || c == ' ';
}

// The pieces of the text that are addresses, in order; everything else is dropped.
std::vector<std::string> addresses_in(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece(text.substr(start, end - start));
    in6_addr v6{};
    if (parse_ipv4(piece) || (!piece.empty() && ::inet_pton(AF_INET6, piece.c_str(), &v6) == 1)) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// Serialises changes between processes of the same system root.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class LinuxDnsSettings final : public DnsSettings {
 public:
  explicit LinuxDnsSettings(std::filesystem::path root) : root_(std::move(root)) {}

  Result<void> set_interface_dns(const Guid& interface_guid, std::string_view name_server) override {
    if (name_server.size() > kMaxNameServerText || !std::all_of(name_server.begin(), name_server.end(), is_name_server_char))
      return fail("invalid_parameter");
    if (addresses_in(name_server).empty()) return clear_interface_dns(interface_guid);
    std::lock_guard guard(mutex_);
    if (auto r = prepare(); !r) return r;
    StoreLock lock(folder() / "lock");
    if (!lock.held()) return fail("io_error", "dns settings lock");
    if (auto r = files::replace_file(entry_path(interface_guid), name_server, {}, 0644); !r) return r;
    auto order = read_order();
    std::erase(order, interface_guid.to_string());
    order.push_back(interface_guid.to_string());
    if (auto r = write_order(order); !r) return r;
    return follow(order);
  }

  // What applications use: the servers of the resolver configuration they read (through a link, as
  // the resolver library does), for an interface that has settings. Another program may have
  // rewritten that configuration since we wrote it, and then the interface's servers are not in use.
  Result<std::string> get_interface_dns(const Guid& interface_guid) override {
    std::lock_guard guard(mutex_);
    auto text = files::read_file(entry_path(interface_guid), {.max_bytes = kMaxNameServerText});
    if (!text && text.error().code == "not_found") return std::string{};
    if (!text) return text;
    auto servers = resolv_conf::read_servers(resolver_path());
    if (!servers && servers.error().code == "not_found") return std::string{};
    if (!servers) return std::unexpected(servers.error());
    std::string in_use;
    for (const auto& server : *servers) in_use += (in_use.empty() ? "" : ",") + server;
    return in_use;
  }

  Result<void> clear_interface_dns(const Guid& interface_guid) override {
    std::lock_guard guard(mutex_);
    if (auto r = prepare(); !r) return r;
    StoreLock lock(folder() / "lock");
    if (!lock.held()) return fail("io_error", "dns settings lock");
    if (auto r = files::remove_file(entry_path(interface_guid)); !r) return r;
    auto order = read_order();
    const auto before = order.size();
    std::erase(order, interface_guid.to_string());
    if (order.size() == before) return {};
    if (auto r = write_order(order); !r) return r;
    return follow(order);
  }

  // The system keeps no answers of its own for us to forget.
  void flush_resolver_cache() override {}

 private:
  std::filesystem::path folder() const { return root_ / "var" / "lib" / "vuvo" / "dns"; }
  std::filesystem::path entry_path(const Guid& g) const { return folder() / "interfaces" / g.to_string(); }
  std::filesystem::path saved_path() const { return folder() / "resolv.conf.saved"; }
  std::filesystem::path absent_marker() const { return folder() / "resolv.conf.absent"; }
  std::filesystem::path link_record_path() const { return folder() / "resolv.conf.link"; }
  // What we put in place last, and the copy a linked configuration points at while we are in force.
  std::filesystem::path ours_path() const { return folder() / "resolv.conf.ours"; }
  std::filesystem::path own_copy_path() const { return folder() / "resolv.conf"; }
  std::filesystem::path resolver_path() const { return resolv_conf::path_for(root_); }

  Result<void> prepare() const {
    std::error_code ec;
    std::filesystem::create_directories(folder() / "interfaces", ec);
    if (ec) return fail("io_error", ec.message());
    return {};
  }

  std::vector<std::string> read_order() const {
    std::vector<std::string> order;
    auto text = files::read_file(folder() / "order", {.max_bytes = kMaxStateBytes});
    if (!text) return order;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      if (Guid::parse(line)) order.emplace_back(line);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return order;
  }

  Result<void> write_order(const std::vector<std::string>& order) const {
    std::string text;
    for (const auto& g : order) text += g + "\n";
    return files::replace_file(folder() / "order", text, {}, 0644);
  }

  // The resolver configuration names the servers of the interface written last; with none left it
  // is put back as it was before the first write.
  //
  // What was there before is kept aside once (its text, the target of a link, or that there was
  // none), and what we put in place is recorded, so that a change another program made meanwhile is
  // told from ours: such a change becomes the configuration to come back to, and a restore never
  // writes over it. A link stays a link: while we are in force it points at our own copy, and the
  // restore puts the original link back.
  Result<void> follow(const std::vector<std::string>& order) const {
    if (order.empty()) return restore();
    auto text = files::read_file(folder() / "interfaces" / order.back(), {.max_bytes = kMaxNameServerText});
    if (!text) return std::unexpected(text.error());
    std::string conf = "# Follows the DNS servers of interface " + order.back() + "\n";
    for (const auto& server : addresses_in(*text)) conf += "nameserver " + server + "\n";

    auto kept = kept_aside();
    if (!kept) return std::unexpected(kept.error());
    if (*kept == Kept::nothing || !current_is_ours(*kept)) {
      auto taken = keep_original();
      if (!taken) return std::unexpected(taken.error());
      kept = *taken;
    }
    // Recorded before it is put in place: a crash in between leaves a configuration that is not the
    // recorded one, which then counts as someone else's, never ours to overwrite.
    if (auto r = files::replace_file(ours_path(), conf, {}, 0600); !r) return r;
    if (*kept == Kept::link) {
      if (auto r = files::replace_file(own_copy_path(), conf, {}, 0644); !r) return r;
      if (points_at_own_copy()) return {};
      return place_link(own_copy_path().string());
    }
    std::error_code ec;
    std::filesystem::create_directories(resolver_path().parent_path(), ec);
    return files::replace_file(resolver_path(), conf, {}, 0644);
  }

  enum class Kept { nothing, text, link, absent };

  Result<Kept> kept_aside() const {
    Kept kept = Kept::nothing;
    for (const auto& [path, kind] : {std::pair{saved_path(), Kept::text}, std::pair{link_record_path(), Kept::link},
                                     std::pair{absent_marker(), Kept::absent}}) {
      auto info = files::stat_nofollow(path);
      if (!info) return fail("io_error", "dns settings state");
      if (info->exists) kept = kind;
    }
    return kept;
  }

  bool points_at_own_copy() const {
    std::error_code ec;
    auto info = files::stat_nofollow(resolver_path());
    return info && info->is_symlink && std::filesystem::read_symlink(resolver_path(), ec) == own_copy_path() && !ec;
  }

  // Whether the configuration in place is still the one we put there. Without a record (a crash
  // right after the snapshot, before anything of ours was put in place) the configuration is still
  // the one kept aside, and putting that back changes nothing.
  bool current_is_ours(Kept kept) const {
    auto ours = files::read_file(ours_path(), {.max_bytes = kMaxStateBytes});
    if (!ours) return ours.error().code == "not_found";
    if (kept == Kept::link) {
      auto copy = files::read_file(own_copy_path(), {.max_bytes = kMaxStateBytes});
      return points_at_own_copy() && copy && *copy == *ours;
    }
    auto current = files::read_file(resolver_path(), {.max_bytes = kMaxStateBytes});
    return current && *current == *ours;
  }

  void forget_kept() const {
    for (const auto& path : {saved_path(), link_record_path(), absent_marker(), ours_path(), own_copy_path()})
      (void)files::remove_file(path);
  }

  Result<Kept> keep_original() const {
    auto info = files::stat_nofollow(resolver_path());
    if (!info) return fail("io_error", "resolver configuration");
    Kept kind = Kept::absent;
    std::string kept;  // the text or the link target
    if (info->exists && info->is_symlink) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(resolver_path(), ec);
      if (ec) return fail("io_error", ec.message());
      kind = Kept::link;
      kept = target.string();
      if (target == own_copy_path()) {
        // Our link with a copy someone edited: the edit is what they want back, as a file of its own
        // (the copy goes with the rest of our state).
        auto edited = files::read_file(own_copy_path(), {.max_bytes = kMaxStateBytes});
        if (!edited) return std::unexpected(edited.error());
        kind = Kept::text;
        kept = std::move(*edited);
      }
    } else if (info->exists) {
      auto original = files::read_file(resolver_path(), {.max_bytes = kMaxStateBytes});
      if (!original) return std::unexpected(original.error());
      kind = Kept::text;
      kept = std::move(*original);
    }
    forget_kept();
    const auto& path = kind == Kept::text ? saved_path() : kind == Kept::link ? link_record_path() : absent_marker();
    if (auto r = files::replace_file(path, kept, {}, kind == Kept::absent ? 0600 : 0644); !r)
      return std::unexpected(r.error());
    return kind;
  }

  // A link made beside the configuration and renamed over it, so readers see the old or the new one.
  Result<void> place_link(const std::string& target) const {
    const auto temp = resolver_path().string() + ".vuvo-link";
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) return fail("io_error", "symlink");
    if (::rename(temp.c_str(), resolver_path().c_str()) != 0) {
      ::unlink(temp.c_str());
      return fail("io_error", "rename");
    }
    return {};
  }

  Result<void> restore() const {
    auto kept = kept_aside();
    if (!kept) return std::unexpected(kept.error());
    if (*kept == Kept::nothing) return {};
    if (current_is_ours(*kept)) {
      if (*kept == Kept::text) {
        auto saved = files::read_file(saved_path(), {.max_bytes = kMaxStateBytes});
        if (!saved) return std::unexpected(saved.error());
        if (auto r = files::replace_file(resolver_path(), *saved, {}, 0644); !r) return r;
      } else if (*kept == Kept::link) {
        auto target = files::read_file(link_record_path(), {.max_bytes = kMaxStateBytes});
        if (!target) return std::unexpected(target.error());
        if (auto r = place_link(*target); !r) return r;
      } else if (auto r = files::remove_file(resolver_path()); !r) {
        return r;
      }
    }
    // Otherwise someone else changed the configuration after us: theirs stays.
    forget_kept();
    return {};
  }

  std::filesystem::path root_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DnsSettings> make_dns_settings(const std::filesystem::path& root) {
  return std::make_unique<LinuxDnsSettings>(root);
}

}  // namespace vuvo::platform
