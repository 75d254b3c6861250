// TAP adapters as persistent TUN devices, found again through the GUID kept as their alias.
#include "platform/tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/adapter_names.h"
#include "platform/firewall.h"  // Guid
#include "platform/linux/rtnetlink.h"

namespace vuvo::platform {
namespace {

constexpr const char* kTunDevice = "/dev/net/tun";

// Interface names arrive with a terminator, but an alias may come without one, so the length is
// bounded by the payload as well as by the first zero byte. A missing attribute gives an empty
// string.
std::string attr_text(const nlattr* attr) {
  if (attr == nullptr) return {};
  const char* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  return std::string(text, strnlen(text, mnl_attr_get_payload_len(attr)));
}

// Closes the descriptor on each way out of a method. It cannot be copied, since two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// RTM_NEWLINK without a create flag changes the existing link that has this index. The ifinfomsg
// header has to be in place before the attribute, as the kernel reads the attributes after it.
Result<void> set_alias(std::uint32_t index, std::string_view alias) {
  rtnl::Request request(RTM_NEWLINK, NLM_F_ACK);
  auto* info = request.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  request.put_bytes(IFLA_IFALIAS, alias.data(), alias.size());
  return rtnl::exchange(request);
}

Result<void> delete_link(std::uint32_t index) {
  rtnl::Request request(RTM_DELLINK, NLM_F_ACK);
  auto* info = request.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  return rtnl::exchange(request);
}

// Keeps no table of adapters: each call asks the kernel for the current links, so adapters made by
// an earlier run are found as well. The Random object is held by reference and must outlive this
// one.
class LinuxTapAdapters final : public TapAdapters {
 public:
  explicit LinuxTapAdapters(Random& random) : random_(random) {}

  Result<TapAdapter> create(std::string_view adapter_name) override {
    const std::string ifname = linux_interface_name(adapter_name);
    if (ifname.empty()) return fail("invalid_name", "no interface name for this adapter name");
    auto links = list();
    if (!links) return std::unexpected(links.error());
    // TUNSETIFF would attach to an existing persistent TUN device of the same name instead of
    // failing, so the name is looked up among all links first.
    for (const auto& link : *links)
      if (link.interface_name == ifname) return fail("adapter_exists", ifname);

    Fd tun(::open(kTunDevice, O_RDWR | O_CLOEXEC));
    if (tun.get() < 0) return fail("adapter_failed", std::string(kTunDevice) + ": " + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The terminator is not copied; it comes from the zeroed request, which requires a name
    // shorter than IFNAMSIZ.
    std::memcpy(request.ifr_name, ifname.c_str(), ifname.size());
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0)
      return fail(errno == EBUSY ? "adapter_exists" : "adapter_failed", std::string("TUNSETIFF: ") + std::strerror(errno));
    // Without this the device would disappear when tun is closed at the end of this method. If the
    // call fails, that same close removes the new device.
    if (::ioctl(tun.get(), TUNSETPERSIST, 1) != 0)
      return fail("adapter_failed", std::string("TUNSETPERSIST: ") + std::strerror(errno));

    TapAdapter adapter;
    adapter.name = std::string(adapter_name);
    adapter.interface_name = ifname;
    adapter.index = find_index(ifname);
    Guid guid;
    random_.fill(guid.bytes);
    // Two fields are fixed and the other bits stay random: a byte 6 of 0xab becomes 0x4b, and a
    // byte 8 of 0xc5 becomes 0x85.
    guid.bytes[6] = static_cast<std::uint8_t>((guid.bytes[6] & 0x0f) | 0x40);  // random (version 4)
    guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3f) | 0x80);
    adapter.guid = guid.to_string();
    // Index 0 means that find_index saw no such link or could not list the links; real interfaces
    // start at 1.
    auto aliased = adapter.index == 0 ? fail("adapter_failed", "device vanished") : set_alias(adapter.index, adapter.guid);
    if (!aliased) {
      // An adapter without its identity could never be deleted by GUID: take it away again.
      ::ioctl(tun.get(), TUNSETPERSIST, 0);
      return fail("adapter_failed", "alias: " + aliased.error().message);
    }
    return adapter;
  }

  Result<void> remove(std::string_view guid_text) override {
    const auto guid = Guid::parse(guid_text);
    if (!guid) return fail("invalid_guid", std::string(guid_text));
    auto links = list();
    if (!links) return std::unexpected(links.error());
    for (const auto& link : *links) {
      // GUIDs are compared as parsed values, not as text. Links without one are passed over, so an
      // ordinary network interface is not matched.
      if (link.guid.empty() || Guid::parse(link.guid) != guid) continue;
      if (auto deleted = delete_link(link.index); !deleted)
        return fail("adapter_failed", "delete " + link.interface_name + ": " + deleted.error().message);
      return ok();
    }
    return fail("not_found", std::string(guid_text));
  }

  // Returns all links, not only those with a GUID: create needs the complete set to detect a name
  // in use. A link whose alias is no GUID has an empty guid field.
  Result<std::vector<TapAdapter>> list() override {
    std::vector<TapAdapter> found;
    rtnl::Request request(RTM_GETLINK, NLM_F_DUMP);
    request.extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
    auto dumped = rtnl::exchange(request, [&](const nlmsghdr* message) {
      // The dump callback may be handed other message types, whose payload must not be read as
      // link data.
      if (message->nlmsg_type != RTM_NEWLINK) return;
      const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
      auto attrs = rtnl::attributes(message, sizeof(ifinfomsg), IFLA_MAX);
      TapAdapter adapter;
      adapter.index = static_cast<std::uint32_t>(info->ifi_index);
      adapter.interface_name = attr_text(attrs[IFLA_IFNAME]);
      adapter.name = adapter_name_of(adapter.interface_name);
      if (auto guid = Guid::parse(attr_text(attrs[IFLA_IFALIAS]))) adapter.guid = guid->to_string();
      found.push_back(std::move(adapter));
    });
    if (!dumped) return fail("adapter_failed", "link dump: " + dumped.error().message);
    return found;
  }

  // The package only has to exist as a regular file; its contents are not read, since the driver
  // is part of the kernel.
  Result<void> add_driver(const std::filesystem::path& driver_package) override {
    struct stat st {};
    if (::stat(driver_package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("driver_package_missing", driver_package.string());
    if (::stat(kTunDevice, &st) != 0) {
      // A system without the device node (a minimal container): make the standard one.
      ::mkdir("/dev/net", 0755);
      // EEXIST is accepted because another process may have made the node after the stat above. A
      // failed mkdir shows up here as a failed mknod.
      if (::mknod(kTunDevice, S_IFCHR | 0600, makedev(10, 200)) != 0 && errno != EEXIST)
        return fail("driver_failed", std::string("mknod: ") + std::strerror(errno));
    }
    // Opening the node loads the module when it is not loaded yet.
    Fd tun(::open(kTunDevice, O_RDWR | O_CLOEXEC));
    if (tun.get() < 0) return fail("driver_failed", std::string(kTunDevice) + ": " + std::strerror(errno));
    unsigned int features = 0;
    // Opening the node is not proof enough: the driver itself must answer this call and list
    // IFF_TUN among its features.
    if (::ioctl(tun.get(), TUNGETFEATURES, &features) != 0 || (features & IFF_TUN) == 0)
      return fail("driver_failed", "the device is not a TUN driver");
    return ok();
  }

 private:
  std::uint32_t find_index(const std::string& ifname) {
    auto links = list();
    if (!links) return 0;
    for (const auto& link : *links)
      if (link.interface_name == ifname) return link.index;
    return 0;
  }

  Random& random_;
};

}  // namespace

std::unique_ptr<TapAdapters> make_linux_tap_adapters(Random& random) { return std::make_unique<LinuxTapAdapters>(random); }

}  // namespace vuvo::platform
