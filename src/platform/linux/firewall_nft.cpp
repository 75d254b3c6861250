// The nftables side of the firewall: batches go through libnftables in the calling thread's network
// namespace, never through the nft program, so one commit is one kernel transaction.
#include <arpa/inet.h>
#include <endian.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"
#include "platform/linux/firewall_state.h"
#include "support/json.h"

namespace vuvo::platform {

namespace {

constexpr std::uint16_t kNftType(std::uint16_t message) {
  return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message);
}

// Calls `each(type, payload)` for every attribute in [at, at + left).
void for_each_attribute(const char* at, std::size_t left,
                        const std::function<void(std::uint16_t, std::string_view)>& each) {
  while (left >= sizeof(nlattr)) {
    nlattr attr;
    std::memcpy(&attr, at, sizeof attr);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > left) return;
    each(static_cast<std::uint16_t>(attr.nla_type & NLA_TYPE_MASK),
         std::string_view(at + NLA_HDRLEN, attr.nla_len - NLA_HDRLEN));
    const std::size_t step = NLA_ALIGN(attr.nla_len);
    if (step >= left) return;
    at += step;
    left -= step;
  }
}

// libnftnl's user data of a rule: (type, length, bytes) items; type 0 is the comment.
std::string comment_of(std::string_view value) {
  for (std::size_t at = 0; at + 2 <= value.size();) {
    const auto item = static_cast<unsigned char>(value[at]);
    const std::size_t length = static_cast<unsigned char>(value[at + 1]);
    if (at + 2 + length > value.size()) break;
    if (item == 0) {
      const auto text = value.substr(at + 2, length);
      return std::string(text.substr(0, text.find('\0')));
    }
    at += 2 + length;
  }
  return {};
}

void put_attribute(std::string& out, std::uint16_t type, std::string_view value) {
  nlattr attr{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type};
  out.append(reinterpret_cast<const char*>(&attr), sizeof attr);
  out.append(value);
  out.append(NLA_ALIGN(value.size()) - value.size(), '\0');
}

std::string name_value(const std::string& name) { return std::string(name.c_str(), name.size() + 1); }

std::string be64_value(std::uint64_t v) {
  const std::uint64_t be = htobe64(v);
  return std::string(reinterpret_cast<const char*>(&be), sizeof be);
}

}  // namespace

NftablesSink::~NftablesSink() {
  if (ctx_) nft_ctx_free(ctx_);
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
}

std::optional<NftablesSink::Netns> NftablesSink::current_netns() {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return std::nullopt;
  return Netns{ns.st_dev, ns.st_ino};
}

nft_ctx* NftablesSink::context_locked(unsigned output_flags) {
  const auto netns = current_netns();
  if (!netns) return nullptr;
  // A context talks to the namespace it was made in.
  if (ctx_ && ctx_netns_ != *netns) {
    nft_ctx_free(ctx_);
    ctx_ = nullptr;
  }
  if (!ctx_) {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) return nullptr;
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
    ctx_netns_ = *netns;
  }
  nft_ctx_output_set_flags(ctx_, output_flags);
  return ctx_;
}

WinCode NftablesSink::apply(const std::string& batch) {
  std::lock_guard lock(mutex_);
  nft_ctx* ctx = context_locked(0);
  if (!ctx) return fwcode::kGenFailure;
  const int rc = nft_run_cmd_from_buffer(ctx, batch.c_str());
  // Read either way, so nothing of this batch is left in the buffers for the next one.
  const std::string error = nft_ctx_get_error_buffer(ctx);
  (void)nft_ctx_get_output_buffer(ctx);
  if (rc != 0) {
    last_error_ = error.empty() ? "nft batch refused" : error;
    return fwcode::kGenFailure;
  }
  last_error_.clear();
  return fwcode::kSuccess;
}

FwResult<std::optional<std::uint64_t>> NftablesSink::live_generation() {
  auto table = live_table();
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::optional<std::uint64_t>{};
  return fwstate::generation_of(**table);
}

FwResult<std::optional<TableShape>> NftablesSink::live_table() {
  std::lock_guard lock(mutex_);
  nft_ctx* ctx = context_locked(NFT_CTX_OUTPUT_JSON);
  if (!ctx) return std::unexpected(fwcode::kGenFailure);
  // Listing every table's name first (not just ours) keeps "no such table" from looking like a failure.
  const int listed = nft_run_cmd_from_buffer(ctx, "list tables inet");
  (void)nft_ctx_get_error_buffer(ctx);
  auto tables = json::parse(nft_ctx_get_output_buffer(ctx));
  if (listed != 0 || !tables) return std::unexpected(fwcode::kGenFailure);
  bool present = false;
  if (tables->contains("nftables"))
    for (const auto& item : (*tables)["nftables"])
      if (item.contains("table") && item["table"].value("name", json::SecureString()) == "vuvo") present = true;
  if (!present) return std::optional<TableShape>{};

  const int read = nft_run_cmd_from_buffer(ctx, "list table inet vuvo");
  (void)nft_ctx_get_error_buffer(ctx);
  auto listing = json::parse(nft_ctx_get_output_buffer(ctx));
  if (read != 0 || !listing || !listing->contains("nftables")) return std::unexpected(fwcode::kGenFailure);
  TableShape shape;
  auto text = [](const json::Value& object, const char* key) {
    return std::string(object.value(key, json::SecureString()));
  };
  for (const auto& item : (*listing)["nftables"]) {
    if (!item.contains("chain")) continue;
    const auto& chain = item["chain"];
    TableChain entry{text(chain, "name"), text(chain, "hook"), 0, text(chain, "policy"), {}};
    if (chain.contains("prio")) {
      const auto& prio = chain["prio"];
      // A priority we never render (a name, a value out of range) must not compare equal to ours.
      entry.priority = prio.is_number_integer() && prio.get<std::int64_t>() >= -1000000 &&
                               prio.get<std::int64_t>() <= 1000000
                           ? static_cast<int>(prio.get<std::int64_t>())
                           : std::numeric_limits<int>::min();
    }
    shape.chains.push_back(std::move(entry));
  }
  for (const auto& item : (*listing)["nftables"]) {
    if (!item.contains("rule")) continue;
    const auto& rule = item["rule"];
    const std::string chain = text(rule, "chain");
    auto owner = std::find_if(shape.chains.begin(), shape.chains.end(),
                              [&](const TableChain& c) { return c.name == chain; });
    if (owner == shape.chains.end()) return std::unexpected(fwcode::kInvalidData);
    owner->rules.push_back(text(rule, "comment"));
  }
  std::sort(shape.chains.begin(), shape.chains.end(),
            [](const TableChain& a, const TableChain& b) { return a.name < b.name; });
  return std::optional<TableShape>(std::move(shape));
}

int NftablesSink::netlink_locked() {
  const auto netns = current_netns();
  if (!netns) return -1;
  if (netlink_fd_ >= 0 && netlink_netns_ == *netns) return netlink_fd_;
  close_netlink_locked();
  // A socket belongs to the namespace of the thread that makes it, the one just named.
  netlink_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (netlink_fd_ < 0) return -1;
  const timeval wait{1, 0};
  ::setsockopt(netlink_fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  netlink_netns_ = *netns;
  return netlink_fd_;
}

void NftablesSink::close_netlink_locked() {
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
  netlink_fd_ = -1;
}

std::optional<RulesetStamp> NftablesSink::ruleset_stamp() {
  std::lock_guard lock(mutex_);
  const int fd = netlink_locked();
  if (fd < 0) return std::nullopt;
  RulesetStamp stamp;
  stamp.netns_dev = netlink_netns_.dev;
  stamp.netns_ino = netlink_netns_.ino;
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = kNftType(NFT_MSG_GETGEN);
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++netlink_seq_;
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  std::optional<std::uint32_t> generation;
  alignas(nlmsghdr) char buf[512];
  if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nfgenmsg))) && reply->nlmsg_len <= static_cast<std::uint32_t>(n) &&
        reply->nlmsg_seq == request.header.nlmsg_seq && reply->nlmsg_type == kNftType(NFT_MSG_NEWGEN)) {
      for_each_attribute(static_cast<const char*>(NLMSG_DATA(reply)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                         reply->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)),
                         [&](std::uint16_t type, std::string_view value) {
                           if (type != NFTA_GEN_ID || value.size() < 4 || generation) return;
                           std::uint32_t id;
                           std::memcpy(&id, value.data(), 4);
                           generation = ntohl(id);
                         });
    }
  }
  // An answer we could not read leaves the socket out of step: the next call starts a new one.
  if (!generation) {
    close_netlink_locked();
    return std::nullopt;
  }
  stamp.generation = *generation;
  return stamp;
}

FwResult<std::vector<RuleHandle>> NftablesSink::rule_handles() {
  std::lock_guard lock(mutex_);
  const int fd = netlink_locked();
  if (fd < 0) return std::unexpected(fwcode::kGenFailure);
  static constexpr char kTableName[] = "vuvo";
  struct {
    nlmsghdr header;
    nfgenmsg body;
    nlattr table;
    char name[NLA_ALIGN(sizeof kTableName)];
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = kNftType(NFT_MSG_GETRULE);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++netlink_seq_;
  request.body.nfgen_family = NFPROTO_INET;
  request.body.version = NFNETLINK_V0;
  request.table.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof kTableName);
  request.table.nla_type = NFTA_RULE_TABLE;
  std::memcpy(request.name, kTableName, sizeof kTableName);
  if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    close_netlink_locked();
    return std::unexpected(fwcode::kGenFailure);
  }
  std::vector<RuleHandle> rules;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      close_netlink_locked();
      return std::unexpected(fwcode::kGenFailure);
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an earlier request
      if (msg->nlmsg_type == NLMSG_DONE) return rules;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        // No table of ours: no rules.
        if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT) return rules;
        close_netlink_locked();
        return std::unexpected(fwcode::kGenFailure);
      }
      if (msg->nlmsg_type != kNftType(NFT_MSG_NEWRULE) || msg->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
      RuleHandle rule;
      for_each_attribute(static_cast<const char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                         msg->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)),
                         [&](std::uint16_t type, std::string_view value) {
                           if (type == NFTA_RULE_CHAIN) {
                             rule.chain = std::string(value.substr(0, value.find('\0')));
                           } else if (type == NFTA_RULE_HANDLE && value.size() == 8) {
                             std::uint64_t handle;
                             std::memcpy(&handle, value.data(), 8);
                             rule.handle = be64toh(handle);
                           } else if (type == NFTA_RULE_USERDATA) {
                             rule.comment = comment_of(value);
                           }
                         });
      if (!rule.comment.empty()) rules.push_back(std::move(rule));
    }
  }
}

FwResult<std::optional<bool>> NftablesSink::ask_locked(
    std::uint16_t message, std::uint16_t table_attribute, const std::string& attributes,
    const std::function<void(std::uint16_t, std::string_view)>& answer) {
  const int fd = netlink_locked();
  if (fd < 0) return std::unexpected(fwcode::kGenFailure);
  std::string request(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), '\0');
  put_attribute(request, table_attribute, name_value("vuvo"));
  request += attributes;
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(request.size());
  header.nlmsg_type = kNftType(message);
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = ++netlink_seq_;
  nfgenmsg body{};
  body.nfgen_family = NFPROTO_INET;
  body.version = NFNETLINK_V0;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + NLMSG_HDRLEN, &body, sizeof body);
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close_netlink_locked();
    return std::unexpected(fwcode::kGenFailure);
  }
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close_netlink_locked();
      return std::unexpected(fwcode::kGenFailure);
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != header.nlmsg_seq) continue;  // a late answer to an earlier request
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && err->error == -ENOENT) return std::optional<bool>{};
        close_netlink_locked();
        return std::unexpected(fwcode::kGenFailure);
      }
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) continue;
      for_each_attribute(static_cast<const char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                         msg->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)), answer);
      return std::optional<bool>(true);
    }
  }
}

FwResult<std::optional<std::uint64_t>> NftablesSink::chain_handle(const std::string& chain) {
  std::lock_guard lock(mutex_);
  std::string attributes;
  put_attribute(attributes, NFTA_CHAIN_NAME, name_value(chain));
  std::optional<std::uint64_t> handle;
  auto found = ask_locked(NFT_MSG_GETCHAIN, NFTA_CHAIN_TABLE, attributes, [&](std::uint16_t type, std::string_view value) {
    if (type == NFTA_CHAIN_HANDLE && value.size() == 8) {
      std::uint64_t be;
      std::memcpy(&be, value.data(), 8);
      handle = be64toh(be);
    }
  });
  if (!found) return std::unexpected(found.error());
  return *found ? handle : std::nullopt;
}

FwResult<std::optional<RuleHandle>> NftablesSink::rule_at(const std::string& chain, std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  std::string attributes;
  put_attribute(attributes, NFTA_RULE_CHAIN, name_value(chain));
  put_attribute(attributes, NFTA_RULE_HANDLE, be64_value(handle));
  RuleHandle rule;
  auto found = ask_locked(NFT_MSG_GETRULE, NFTA_RULE_TABLE, attributes, [&](std::uint16_t type, std::string_view value) {
    if (type == NFTA_RULE_CHAIN) rule.chain = std::string(value.substr(0, value.find('\0')));
    if (type == NFTA_RULE_HANDLE && value.size() == 8) {
      std::uint64_t be;
      std::memcpy(&be, value.data(), 8);
      rule.handle = be64toh(be);
    }
    if (type == NFTA_RULE_USERDATA) rule.comment = comment_of(value);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RuleHandle>{};
  return std::optional<RuleHandle>(std::move(rule));
}

}  // namespace vuvo::platform
