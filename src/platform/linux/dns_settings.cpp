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

  Result<std::string> get_interface_dns(const Guid& interface_guid) override {
    std::lock_guard guard(mutex_);
    auto text = files::read_file(entry_path(interface_guid), {.max_bytes = kMaxNameServerText});
    if (!text && text.error().code == "not_found") return std::string{};
    return text;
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
  Result<void> follow(const std::vector<std::string>& order) const {
    if (order.empty()) return restore();
    auto text = files::read_file(folder() / "interfaces" / order.back(), {.max_bytes = kMaxNameServerText});
    if (!text) return std::unexpected(text.error());
    if (auto r = keep_original(); !r) return r;
    std::string conf = "# Follows the DNS servers of interface " + order.back() + "\n";
    for (const auto& server : addresses_in(*text)) conf += "nameserver " + server + "\n";
    std::error_code ec;
    std::filesystem::create_directories(resolver_path().parent_path(), ec);
    return files::replace_file(resolver_path(), conf, {}, 0644);
  }

  Result<void> keep_original() const {
    auto saved = files::stat_nofollow(saved_path());
    auto absent = files::stat_nofollow(absent_marker());
    if (!saved || !absent) return fail("io_error", "dns settings state");
    if (saved->exists || absent->exists) return {};
    auto original = files::read_file(resolver_path(), {.max_bytes = kMaxStateBytes, .follow_links = true});
    if (!original) {
      if (original.error().code != "not_found") return std::unexpected(original.error());
      return files::replace_file(absent_marker(), "", {}, 0600);
    }
    return files::replace_file(saved_path(), *original, {}, 0644);
  }

  Result<void> restore() const {
    auto saved = files::read_file(saved_path(), {.max_bytes = kMaxStateBytes});
    if (saved) {
      if (auto r = files::replace_file(resolver_path(), *saved, {}, 0644); !r) return r;
      return files::remove_file(saved_path());
    }
    auto absent = files::stat_nofollow(absent_marker());
    if (absent && absent->exists) {
      if (auto r = files::remove_file(resolver_path()); !r) return r;
      return files::remove_file(absent_marker());
    }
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
