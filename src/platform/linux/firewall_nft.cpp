// The nftables side of the firewall: batches go through libnftables in the calling thread's network
// namespace, never through the nft program, so one commit is one kernel transaction.
#include <arpa/inet.h>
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
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/firewall.h"
#include "platform/linux/firewall_state.h"
#include "support/json.h"

namespace vuvo::platform {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

Context make_context(bool json_output) {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return ctx;
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (json_output) nft_ctx_output_set_flags(ctx.get(), NFT_CTX_OUTPUT_JSON);
  return ctx;
}

}  // namespace

WinCode NftablesSink::apply(const std::string& batch) {
  Context ctx = make_context(false);
  if (!ctx) return fwcode::kGenFailure;
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) != 0) {
    const char* err = nft_ctx_get_error_buffer(ctx.get());
    last_error_ = err ? err : "nft batch refused";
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
  Context ctx = make_context(true);
  if (!ctx) return std::unexpected(fwcode::kGenFailure);
  // Listing every table's name first (not just ours) keeps "no such table" from looking like a failure.
  if (nft_run_cmd_from_buffer(ctx.get(), "list tables inet") != 0) return std::unexpected(fwcode::kGenFailure);
  auto tables = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!tables) return std::unexpected(fwcode::kGenFailure);
  bool present = false;
  if (tables->contains("nftables"))
    for (const auto& item : (*tables)["nftables"])
      if (item.contains("table") && item["table"].value("name", json::SecureString()) == "vuvo") present = true;
  if (!present) return std::optional<TableShape>{};

  ctx = make_context(true);
  if (!ctx || nft_run_cmd_from_buffer(ctx.get(), "list table inet vuvo") != 0)
    return std::unexpected(fwcode::kGenFailure);
  auto listing = json::parse(nft_ctx_get_output_buffer(ctx.get()));
  if (!listing || !listing->contains("nftables")) return std::unexpected(fwcode::kGenFailure);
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

std::optional<RulesetStamp> NftablesSink::ruleset_stamp() {
  RulesetStamp stamp;
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return std::nullopt;
  stamp.netns_dev = ns.st_dev;
  stamp.netns_ino = ns.st_ino;
  // A socket belongs to the namespace of the thread that makes it, the one just named.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::nullopt;
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    nfgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.nfgen_family = AF_UNSPEC;
  request.body.version = NFNETLINK_V0;
  std::optional<std::uint32_t> generation;
  alignas(nlmsghdr) char buf[512];
  if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nfgenmsg))) && reply->nlmsg_len <= static_cast<std::uint32_t>(n) &&
        reply->nlmsg_seq == 1 && reply->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) {
      int left = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)));
      const char* at = static_cast<const char*>(NLMSG_DATA(reply)) + NLMSG_ALIGN(sizeof(nfgenmsg));
      while (left >= static_cast<int>(sizeof(nlattr))) {
        nlattr attr;
        std::memcpy(&attr, at, sizeof attr);
        if (attr.nla_len < sizeof(nlattr) || attr.nla_len > left) break;
        if ((attr.nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attr.nla_len >= NLA_HDRLEN + 4) {
          std::uint32_t id;
          std::memcpy(&id, at + NLA_HDRLEN, 4);
          generation = ntohl(id);
          break;
        }
        left -= NLA_ALIGN(attr.nla_len);
        at += NLA_ALIGN(attr.nla_len);
      }
    }
  }
  ::close(fd);
  if (!generation) return std::nullopt;
  stamp.generation = *generation;
  return stamp;
}

}  // namespace vuvo::platform
