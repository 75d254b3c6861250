#include "platform/wireguard_driver.h"

#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/adapter_names.h"
#include "platform/ip_helper.h"
#include "platform/linux/process_detail.h"
#include "platform/linux/rtnetlink.h"
#include "platform/linux/trusted_file.h"
#include "platform/linux/wireguard_uapi.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/files.h"

namespace vuvo::platform {

std::uint64_t windows_file_time(std::chrono::system_clock::time_point time) {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  constexpr std::int64_t kOffset = 11'644'473'600ll * 10'000'000ll;
  const std::int64_t ticks = since_1970 / 100 + kOffset;
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

std::optional<std::chrono::system_clock::time_point> from_windows_file_time(std::uint64_t file_time) {
  if (file_time == 0) return std::nullopt;
  constexpr std::uint64_t kOffset = 11'644'473'600ull * 10'000'000ull;
  const std::int64_t ticks = static_cast<std::int64_t>(file_time) - static_cast<std::int64_t>(kOffset);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

namespace {

// ---- the few link operations the adapter needs, by index, in the caller's network namespace

struct LinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t flags = 0;
};

std::string attr_text(const nlattr* attr) {
  if (attr == nullptr) return {};
  const char* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(attr)));
}

// Error "not_found" when no such link exists.
Result<LinkInfo> get_link(std::uint32_t index, std::string_view name) {
  rtnl::Request request(RTM_GETLINK, 0);
  auto* info = request.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  if (index == 0) request.put_bytes(IFLA_IFNAME, std::string(name).c_str(), name.size() + 1);
  std::optional<LinkInfo> found;
  auto done = rtnl::exchange(request, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* reply = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    const auto attrs = rtnl::attributes(m, sizeof(ifinfomsg), IFLA_MAX);
    found = LinkInfo{static_cast<std::uint32_t>(reply->ifi_index), attr_text(attrs[IFLA_IFNAME]), reply->ifi_flags};
  });
  if (!done) {
    const int err = rtnl::errno_of(done.error());
    if (err == ENODEV || err == ENOENT) return fail("not_found");
    return std::unexpected(done.error());
  }
  if (!found) return fail("not_found");
  return *found;
}

Result<void> change_link(std::uint32_t index, std::optional<bool> up, std::string_view new_name,
                         std::string_view alias) {
  rtnl::Request request(RTM_NEWLINK, 0);
  auto* info = request.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  if (up) {
    info->ifi_change = IFF_UP;
    info->ifi_flags = *up ? IFF_UP : 0;
  }
  if (!new_name.empty()) request.put_bytes(IFLA_IFNAME, std::string(new_name).c_str(), new_name.size() + 1);
  if (!alias.empty()) request.put_bytes(IFLA_IFALIAS, alias.data(), alias.size());
  return rtnl::exchange(request);
}

// ---- the rule that keeps wireguard-go's own packets to its peers off its tunnel

// Our default routes live in a table consulted after "main without default routes" (docs/network.md),
// so without this a peer that is not on the local link would be reached through the tunnel itself.
// wireguard-go marks its sockets; the marked packets see the main table, with the physical default
// route, before any of our rules.
constexpr std::uint32_t kEndpointRulePriority = 32590;
constexpr std::uint32_t kEndpointMarkBase = 0x76770000;

// Interface indexes are unique in the namespace, and so is the mark made from one.
std::uint32_t endpoint_mark(std::uint32_t index) { return kEndpointMarkBase + (index & 0xFFFF); }

Result<void> change_endpoint_rule(std::uint16_t type, std::uint32_t mark) {
  rtnl::Request request(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto* rule = request.extra<fib_rule_hdr>();
  rule->family = AF_INET;
  rule->action = FR_ACT_TO_TBL;
  rule->table = RT_TABLE_MAIN;
  request.put_u32(FRA_PRIORITY, kEndpointRulePriority);
  request.put_u32(FRA_FWMARK, mark);
  request.put_u32(FRA_FWMASK, 0xFFFFFFFFu);
  request.put_u32(FRA_TABLE, RT_TABLE_MAIN);
  return rtnl::exchange(request);
}

// A rule left by an adapter of the same index that ended without closing serves just as well.
Result<void> add_endpoint_rule(std::uint32_t mark) {
  auto added = change_endpoint_rule(RTM_NEWRULE, mark);
  if (!added && rtnl::errno_of(added.error()) == EEXIST) return {};
  return added;
}

void remove_endpoint_rule(std::uint32_t mark) { (void)change_endpoint_rule(RTM_DELRULE, mark); }

Result<void> set_endpoint_mark(const std::filesystem::path& socket, std::uint32_t mark,
                               std::chrono::milliseconds timeout) {
  const std::string request = "set=1\nfwmark=" + std::to_string(mark) + "\n\n";
  auto answer = wg_uapi::exchange(socket, request, timeout);
  if (!answer) return std::unexpected(answer.error());
  auto code = wg_uapi::answer_errno(answer->view());
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return fail("io_error", "wireguard-go refused the mark");
  return {};
}

// ---- the record that lets another process (the recovery tool) open a created adapter by its name

std::filesystem::path record_folder(const std::filesystem::path& root) {
  return root / "run" / "vuvo" / "wireguard";
}

constexpr std::size_t kMaxRecordBytes = 4096;

// A process beyond its reusable pid: the pid with the start time the kernel gave it.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

// The first line is the control socket (the recovery tool reads that line alone); the others say who
// created the adapter and what runs it, so that a later driver can remove an adapter whose creator is
// gone, as the system removes a driver adapter with the process that made it.
struct AdapterRecord {
  std::filesystem::path socket;
  ProcessIdentity owner;
  ProcessIdentity program;
  std::uint64_t program_device = 0;  // the program file the process runs
  std::uint64_t program_inode = 0;
  std::uint32_t index = 0;
  std::optional<Guid> guid;
};

std::string record_text(const AdapterRecord& r) {
  std::string text = r.socket.string() + "\n";
  text += "owner " + std::to_string(r.owner.pid) + " " + std::to_string(r.owner.start_time) + "\n";
  text += "program " + std::to_string(r.program.pid) + " " + std::to_string(r.program.start_time) + " " +
          std::to_string(r.program_device) + " " + std::to_string(r.program_inode) + "\n";
  text += "index " + std::to_string(r.index) + "\n";
  if (r.guid) text += "guid " + r.guid->to_string() + "\n";
  return text;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

template <typename Number>
bool read_number(std::istringstream& in, Number& out) {
  std::string word;
  if (!(in >> word)) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc{} && end == word.data() + word.size();
}

// Nothing: not a record of this form (an older one, or damaged); such a record is never acted on.
std::optional<AdapterRecord> parse_record(std::string_view text) {
  AdapterRecord r;
  r.socket = std::string(first_line(text));
  if (!r.socket.is_absolute()) return std::nullopt;
  std::istringstream lines{std::string(text.substr(std::min(text.size(), first_line(text).size() + 1)))};
  bool owner = false, program = false, index = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string key, rest;
    in >> key;
    if (key == "owner") {
      owner = read_number(in, r.owner.pid) && read_number(in, r.owner.start_time);
      if (!owner) return std::nullopt;
    } else if (key == "program") {
      program = read_number(in, r.program.pid) && read_number(in, r.program.start_time) &&
                read_number(in, r.program_device) && read_number(in, r.program_inode);
      if (!program) return std::nullopt;
    } else if (key == "index") {
      index = read_number(in, r.index);
      if (!index) return std::nullopt;
    } else if (key == "guid") {
      in >> rest;
      r.guid = Guid::parse(rest);
      if (!r.guid) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (in >> rest) return std::nullopt;  // more than the key takes
  }
  if (!owner || !program || !index || r.owner.pid <= 0 || r.program.pid <= 0 || r.index == 0) return std::nullopt;
  return r;
}

std::optional<ProcessIdentity> identity_of(pid_t pid) {
  auto stat = linux_detail::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return ProcessIdentity{pid, stat->start_time};
}

// True while the very process of the identity runs (a pid reused since has another start time).
bool running(const ProcessIdentity& who) {
  auto now = identity_of(who.pid);
  return now && now->start_time == who.start_time;
}

// The program file a process runs, as device and inode (the link in /proc names a file, stat follows
// it to the file the process was executed from, even one renamed since).
std::optional<std::pair<std::uint64_t, std::uint64_t>> executable_of(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

// What remains of a created adapter once its process is told to end: the device goes with the
// process (waited for a little, so that a new adapter of the same name can follow at once), the
// socket file a killed wireguard-go leaves, the record, the endpoint rule and the DNS settings.
// False when the device is still there at the end of the wait; with `only_when_gone` nothing else is
// removed then.
bool remove_adapter_remains(std::uint32_t index, const std::string& system_name, const std::filesystem::path& socket,
                            const std::filesystem::path& record, DnsSettings* dns_settings,
                            const std::optional<Guid>& guid, bool only_when_gone) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  rtnl::Announcements events(RTMGRP_LINK);  // subscribed before the first look: no removal falls between
  bool gone = false;
  while (!gone) {
    auto link = get_link(index, {});
    gone = !link || link->name != system_name;
    if (gone || std::chrono::steady_clock::now() >= until) break;
    events.wait(until);
  }
  if (!gone && only_when_gone) return false;
  std::error_code ec;
  std::filesystem::remove(socket, ec);
  std::filesystem::remove(record, ec);
  remove_endpoint_rule(endpoint_mark(index));
  if (dns_settings && guid) (void)dns_settings->clear_interface_dns(*guid);
  return gone;
}

// Ends the adapter process of a record: only the process the record names (pid, start time and
// program file), held through a pidfd from the check to the signal so that a pid reused in between is
// never hit. True when that process is gone (also when it had ended before).
bool end_recorded_program(const AdapterRecord& r) {
  linux_detail::UniqueFd pidfd(linux_detail::pidfd_open_process(r.program.pid));
  if (!pidfd.valid()) return errno == ESRCH;
  // Opened first, checked second: the pidfd now stands for whatever process had the pid at open.
  if (!running(r.program)) return true;
  const auto exe = executable_of(r.program.pid);
  if (!exe || exe->first != r.program_device || exe->second != r.program_inode) return false;
  if (!linux_detail::kill_by_pidfd(pidfd.get())) return false;
  return linux_detail::poll_until(pidfd.get(), POLLIN, platform::deadline_after(std::chrono::seconds(2))).has_value();
}

// Removes every recorded adapter whose creator has ended; adapters of running creators (another
// program of ours may hold one) and records that do not read as ours stay as they are.
void remove_orphaned_adapters(const LinuxWireGuardSettings& settings) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(record_folder(settings.root), ec)) {
    const auto path = entry.path();
    auto info = files::stat_nofollow(path);
    if (!info || !info->is_regular) continue;
    auto text = files::read_file(path, {.max_bytes = kMaxRecordBytes});
    if (!text) continue;
    const auto record = parse_record(*text);
    if (!record || running(record->owner)) continue;
    if (!end_recorded_program(*record)) continue;
    // Only a socket in wireguard-go's own folder is ever removed.
    std::filesystem::path socket = record->socket.parent_path() == settings.socket_folder ? record->socket : "";
    (void)remove_adapter_remains(record->index, path.filename().string(), socket, path, settings.dns_settings,
                                 record->guid, true);
  }
}

class LinuxWireGuardLibrary;

class LinuxWireGuardAdapter final : public WireGuardAdapter {
 public:
  LinuxWireGuardAdapter(std::shared_ptr<const LinuxWireGuardLibrary> library, std::uint32_t index,
                        std::string system_name, std::uint64_t luid, std::filesystem::path socket,
                        std::unique_ptr<Job> job, std::unique_ptr<Process> process, std::filesystem::path record,
                        std::chrono::milliseconds control_timeout, DnsSettings* dns_settings = nullptr,
                        std::optional<Guid> guid = std::nullopt)
      : library_(std::move(library)),
        index_(index),
        system_name_(std::move(system_name)),
        luid_(luid),
        socket_(std::move(socket)),
        job_(std::move(job)),
        process_(std::move(process)),
        record_(std::move(record)),
        control_timeout_(control_timeout),
        dns_settings_(dns_settings),
        guid_(guid) {}

  ~LinuxWireGuardAdapter() override { close(); }

  std::uint64_t luid() const override { return luid_; }
  const std::string& system_name() const override { return system_name_; }

  Result<void> set_configuration(const WireGuardConfiguration& configuration) override {
    if (closed_ || socket_.empty()) return fail("configuration_failed", "adapter has no control socket");
    auto request = wg_uapi::set_request(configuration);
    if (!request) return fail("configuration_failed", request.error().message);
    auto answer = wg_uapi::exchange(socket_, request->view(), control_timeout_);
    if (!answer) return fail("configuration_failed", answer.error().message);
    auto code = wg_uapi::answer_errno(answer->view());
    if (!code || *code != 0) return fail("configuration_failed", "the adapter refused the configuration");
    return {};
  }

  Result<void> set_state(WireGuardAdapterState state) override {
    if (closed_) return fail("state_failed", "adapter closed");
    if (auto ours = still_ours(); !ours) return ours;
    if (auto done = change_link(index_, state == WireGuardAdapterState::up, {}, {}); !done) {
      return fail("state_failed", done.error().message);
    }
    return {};
  }

  Result<WireGuardAdapterState> state() override {
    if (closed_) return fail("state_failed", "adapter closed");
    auto link = get_link(index_, {});
    if (!link || link->name != system_name_) return fail("state_failed", "adapter gone");
    // A created adapter whose process has ended carries no traffic, whatever its flags say.
    if (process_ && !process_->alive()) return WireGuardAdapterState::down;
    return (link->flags & IFF_UP) != 0 ? WireGuardAdapterState::up : WireGuardAdapterState::down;
  }

  Result<std::vector<WireGuardPeerStatus>> peers() override {
    if (closed_ || socket_.empty()) return fail("configuration_failed", "adapter has no control socket");
    auto answer = wg_uapi::exchange(socket_, "get=1\n\n", control_timeout_);
    if (!answer) return fail("configuration_failed", answer.error().message);
    auto code = wg_uapi::answer_errno(answer->view());
    if (!code || *code != 0) return fail("configuration_failed", "the adapter refused the query");
    auto peers = wg_uapi::parse_peers(answer->view());
    if (!peers) return fail("configuration_failed", peers.error().message);
    return peers;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!job_) return;  // opened, not created: the adapter stays
    job_->close();
    process_.reset();
    (void)remove_adapter_remains(index_, system_name_, socket_, record_, dns_settings_, guid_, false);
  }

 private:
  Result<void> still_ours() {
    auto link = get_link(index_, {});
    if (!link || link->name != system_name_) return fail("state_failed", "adapter gone");
    return {};
  }

  std::shared_ptr<const LinuxWireGuardLibrary> library_;
  std::uint32_t index_;
  std::string system_name_;
  std::uint64_t luid_;
  std::filesystem::path socket_;
  std::unique_ptr<Job> job_;
  std::unique_ptr<Process> process_;
  std::filesystem::path record_;
  std::chrono::milliseconds control_timeout_;
  DnsSettings* dns_settings_;
  std::optional<Guid> guid_;
  bool closed_ = false;
};

class LinuxWireGuardLibrary final : public WireGuardLibrary,
                                    public std::enable_shared_from_this<LinuxWireGuardLibrary> {
 public:
  LinuxWireGuardLibrary(ProcessLauncher& launcher, IpHelper& ip_helper, Random& random,
                        LinuxWireGuardSettings settings, std::filesystem::path program, Sha256Digest pin)
      : launcher_(launcher),
        ip_helper_(ip_helper),
        random_(random),
        settings_(std::move(settings)),
        program_(std::move(program)),
        pin_(pin) {}

  Result<std::unique_ptr<WireGuardAdapter>> create_adapter(std::string_view name, std::string_view tunnel_type,
                                                           const Guid& /*requested_guid*/) override {
    (void)tunnel_type;
    const std::string system_name = linux_interface_name(name);
    if (system_name.empty()) return fail("adapter_failed", "no system name for the adapter");
    if (auto existing = get_link(0, system_name); existing) return fail("adapter_exists", system_name);

    // wireguard-go names its control socket after the device it creates. The device starts under a
    // name nobody else uses, so the socket path is ours alone even across network namespaces (which
    // share the socket folder), and is renamed once the socket is there.
    const std::string start_name = "vwg" + random_.hex(6);
    const std::filesystem::path socket = settings_.socket_folder / (start_name + ".sock");

    auto job = launcher_.create_job();
    if (!job) return fail("adapter_failed", job.error().message);
    ProcessSpec spec;
    spec.program = program_;
    spec.arguments = {"-f", start_name};
    spec.expected_sha256 = pin_;
    auto process = launcher_.start(spec, job->get());
    if (!process) return fail("adapter_failed", process.error().code + ": " + process.error().message);

    auto index = wait_for_device(start_name, socket, **process);
    if (!index) {
      (*job)->close();
      std::error_code ec;
      std::filesystem::remove(socket, ec);
      return std::unexpected(index.error());
    }
    const std::uint32_t mark = endpoint_mark(*index);
    const std::filesystem::path record = record_folder(settings_.root) / system_name;
    bool rule_added = false;
    bool record_written = false;
    auto undo = [&] {
      (*job)->close();
      std::error_code ec;
      std::filesystem::remove(socket, ec);
      if (record_written) std::filesystem::remove(record, ec);
      if (rule_added) remove_endpoint_rule(mark);
    };
    if (auto renamed = change_link(*index, std::nullopt, system_name, name); !renamed) {
      undo();
      const bool taken = rtnl::errno_of(renamed.error()) == EEXIST;
      return fail(taken ? "adapter_exists" : "adapter_failed", "rename: " + renamed.error().message);
    }
    if (auto rule = add_endpoint_rule(mark); !rule) {
      undo();
      return fail("adapter_failed", "endpoint rule: " + rule.error().message);
    }
    rule_added = true;
    if (auto marked = set_endpoint_mark(socket, mark, settings_.control_timeout); !marked) {
      undo();
      return fail("adapter_failed", "endpoint mark: " + marked.error().message);
    }
    auto luid = ip_helper_.index_to_luid(*index);
    if (!luid) {
      undo();
      return fail("adapter_failed", "adapter identity not recorded");
    }
    // The interface's GUID names its DNS settings; read now, while the device exists.
    std::optional<Guid> guid;
    if (auto g = ip_helper_.luid_to_guid(*luid)) guid = *g;
    const pid_t program_pid = static_cast<pid_t>((*process)->id());
    const auto owner = identity_of(::getpid());
    const auto program = identity_of(program_pid);
    const auto executable = executable_of(program_pid);
    if (!owner || !program || !executable) {
      undo();
      return fail("adapter_failed", "adapter owner not recorded");
    }
    AdapterRecord content{socket, *owner, *program, executable->first, executable->second, *index, guid};
    std::error_code ec;
    std::filesystem::create_directories(record.parent_path(), ec);
    auto written = files::replace_file(record, record_text(content), {}, 0600);
    record_written = written.has_value();
    if (!written) {
      undo();
      return fail("adapter_failed", "adapter identity not recorded");
    }
    return std::make_unique<LinuxWireGuardAdapter>(shared_from_this(), *index, system_name, *luid, socket,
                                                   std::move(*job), std::move(*process), record,
                                                   settings_.control_timeout, settings_.dns_settings, guid);
  }

  Result<std::unique_ptr<WireGuardAdapter>> open_adapter(std::string_view name) override {
    const std::string system_name = linux_interface_name(name);
    if (system_name.empty()) return fail("not_found");
    auto link = get_link(0, system_name);
    if (!link) return link.error().code == "not_found" ? fail("not_found") : fail("adapter_failed");
    auto luid = ip_helper_.index_to_luid(link->index);
    if (!luid) return fail("adapter_failed", luid.error().message);
    const std::filesystem::path record = record_folder(settings_.root) / system_name;
    std::filesystem::path socket;
    if (auto text = files::read_file(record, {.max_bytes = kMaxRecordBytes})) {
      const std::string_view t = first_line(*text);
      // Only a socket in wireguard-go's own folder is trusted.
      if (std::filesystem::path(t).parent_path() == settings_.socket_folder) socket = std::string(t);
    }
    return std::make_unique<LinuxWireGuardAdapter>(shared_from_this(), link->index, system_name, *luid, socket,
                                                   nullptr, nullptr, std::filesystem::path{},
                                                   settings_.control_timeout);
  }

 private:
  Result<std::uint32_t> wait_for_device(const std::string& start_name, const std::filesystem::path& socket,
                                        Process& process) {
    const auto until = std::chrono::steady_clock::now() + settings_.start_timeout;
    // Told, not polled: wireguard-go makes its device before it binds its control socket, so the
    // socket's creation in the folder (inotify) and the program's end (its pidfd) are the two events
    // that can settle the wait. The watch is set before the first look, so no creation falls between.
    linux_detail::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.valid() && ::inotify_add_watch(watch.get(), socket.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      watch.reset();
    // Our unreaped child: its pid cannot be reused while we hold the Process, so the pidfd is its own.
    linux_detail::UniqueFd ended(linux_detail::pidfd_open_process(static_cast<pid_t>(process.id())));
    for (;;) {
      if (auto code = process.exit_code()) {
        return fail("adapter_failed", "wireguard-go ended with " + std::to_string(*code));
      }
      std::error_code ec;
      if (std::filesystem::exists(socket, ec)) {
        if (auto link = get_link(0, start_name)) return link->index;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return fail("adapter_failed", "wireguard-go did not start");
      // Without either watch (out of inotify instances or pidfds) the wait falls back to a short poll.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int ms = watch.valid() && ended.valid() ? static_cast<int>(std::min<long long>(left, 60'000)) : 5;
      pollfd fds[2] = {{watch.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
      if (::poll(fds, 2, ms) > 0 && (fds[0].revents & POLLIN)) {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
      }
    }
  }

  ProcessLauncher& launcher_;
  IpHelper& ip_helper_;
  Random& random_;
  LinuxWireGuardSettings settings_;
  std::filesystem::path program_;
  Sha256Digest pin_;
};

class LinuxWireGuardDriver final : public WireGuardDriver {
 public:
  LinuxWireGuardDriver(ProcessLauncher& launcher, IpHelper& ip_helper, Random& random,
                       LinuxWireGuardSettings settings)
      : launcher_(launcher), ip_helper_(ip_helper), random_(random), settings_(std::move(settings)) {
    // Before anything of this driver runs: the adapters of a creator that ended (killed, or crashed)
    // would otherwise hold the adapter name and route the new tunnel's traffic into a dead one.
    if (settings_.remove_orphaned_adapters) remove_orphaned_adapters(settings_);
  }

  Result<std::shared_ptr<WireGuardLibrary>> load(const std::filesystem::path& library,
                                                 const Sha256Digest& pin) override {
    // The check here answers early; the launcher hashes the descriptor it executes again, so a file
    // swapped after this point never runs.
    auto digest = sha256_file(library);
    if (!digest) return fail("backend_missing", digest.error().message);
    if (*digest != pin) return fail("backend_hash_mismatch");
    std::error_code ec;
    if (!std::filesystem::exists(settings_.socket_folder.parent_path(), ec)) return fail("backend_load_failed");
    return std::make_shared<LinuxWireGuardLibrary>(launcher_, ip_helper_, random_, settings_, library, pin);
  }

 private:
  ProcessLauncher& launcher_;
  IpHelper& ip_helper_;
  Random& random_;
  LinuxWireGuardSettings settings_;
};

}  // namespace

std::unique_ptr<WireGuardDriver> make_linux_wireguard_driver(ProcessLauncher& launcher, IpHelper& ip_helper,
                                                             Random& random, LinuxWireGuardSettings settings) {
  return std::make_unique<LinuxWireGuardDriver>(launcher, ip_helper, random, std::move(settings));
}

}  // namespace vuvo::platform
