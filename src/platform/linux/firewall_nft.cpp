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
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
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

// One attribute of a rule message, into what the service keeps of a rule: its chain, handle, comment.
void read_rule_attribute(RuleHandle& rule, std::uint16_t type, std::string_view value) {
  if (type == NFTA_RULE_CHAIN) {
    rule.chain = std::string(value.substr(0, value.find('\0')));
  } else if (type == NFTA_RULE_HANDLE && value.size() == 8) {
    std::uint64_t handle;
    std::memcpy(&handle, value.data(), 8);
    rule.handle = be64toh(handle);
  } else if (type == NFTA_RULE_USERDATA) {
    rule.comment = comment_of(value);
  }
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


std::string be32_value(std::uint32_t v) {
  const std::uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), sizeof be);
}

template <class T>
std::string host_value(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_nested(std::string& out, std::uint16_t type, std::string_view content) {
  put_attribute(out, static_cast<std::uint16_t>(type | NLA_F_NESTED), content);
}

// One nfnetlink message: header, nfgenmsg for the inet family, attributes.
void put_message(std::string& out, std::uint16_t message, std::uint16_t flags, std::uint32_t seq,
                 std::string_view attributes) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + attributes.size());
  header.nlmsg_type = kNftType(message);
  header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = seq;
  nfgenmsg body{};
  body.nfgen_family = NFPROTO_INET;
  body.version = NFNETLINK_V0;
  const std::size_t at = out.size();
  out.resize(at + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), '\0');
  std::memcpy(out.data() + at, &header, sizeof header);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, &body, sizeof body);
  out.append(attributes);
}

// The generation an NFT_MSG_NEWGEN message (a GETGEN answer, a commit's report) tells.
std::optional<std::uint32_t> generation_attribute(const nlmsghdr* msg) {
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return std::nullopt;
  std::optional<std::uint32_t> generation;
  for_each_attribute(static_cast<const char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                     msg->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)), [&](std::uint16_t type, std::string_view value) {
                       if (type != NFTA_GEN_ID || value.size() < 4 || generation) return;
                       std::uint32_t id;
                       std::memcpy(&id, value.data(), 4);
                       generation = ntohl(id);
                     });
  return generation;
}

void put_batch_marker(std::string& out, std::uint16_t type, std::uint32_t seq) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = seq;
  nfgenmsg body{};
  body.nfgen_family = AF_UNSPEC;
  body.version = NFNETLINK_V0;
  body.res_id = htons(NFNL_SUBSYS_NFTABLES);
  const std::size_t at = out.size();
  out.resize(at + header.nlmsg_len, '\0');
  std::memcpy(out.data() + at, &header, sizeof header);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, &body, sizeof body);
}

// The kernel expressions of the rule forms our rendering writes, exactly as nft compiles them (the
// wfp netns tests compare the two in the kernel): every register is NFT_REG_1, an `ip` match is
// preceded once per rule by `meta nfproto ipv4`, values are in the byte order nft gives them.
class RuleEncoder {
 public:
  void meta(std::uint32_t key) { expression("meta", attr(NFTA_META_DREG, be32_value(NFT_REG_1)) + attr(NFTA_META_KEY, be32_value(key))); }
  void payload(std::uint32_t base, std::uint32_t offset, std::uint32_t length) {
    expression("payload", attr(NFTA_PAYLOAD_DREG, be32_value(NFT_REG_1)) + attr(NFTA_PAYLOAD_BASE, be32_value(base)) +
                              attr(NFTA_PAYLOAD_OFFSET, be32_value(offset)) + attr(NFTA_PAYLOAD_LEN, be32_value(length)));
  }
  void socket_cgroup(std::uint32_t level) {
    expression("socket", attr(NFTA_SOCKET_KEY, be32_value(NFT_SOCKET_CGROUPV2)) +
                             attr(NFTA_SOCKET_DREG, be32_value(NFT_REG_1)) + attr(NFTA_SOCKET_LEVEL, be32_value(level)));
  }
  void cmp(bool equal, std::string_view value) {
    std::string data;
    put_attribute(data, NFTA_DATA_VALUE, value);
    std::string body = attr(NFTA_CMP_SREG, be32_value(NFT_REG_1)) + attr(NFTA_CMP_OP, be32_value(equal ? NFT_CMP_EQ : NFT_CMP_NEQ));
    put_nested(body, NFTA_CMP_DATA, data);
    expression("cmp", body);
  }
  void verdict(bool accept) {
    std::string code, verdict;
    put_attribute(code, NFTA_VERDICT_CODE, be32_value(accept ? NF_ACCEPT : NF_DROP));
    put_nested(verdict, NFTA_DATA_VERDICT, code);
    std::string body = attr(NFTA_IMMEDIATE_DREG, be32_value(NFT_REG_VERDICT));
    put_nested(body, NFTA_IMMEDIATE_DATA, verdict);
    expression("immediate", body);
  }
  void ipv4_dependency() {
    if (has_ipv4_dependency_) return;
    has_ipv4_dependency_ = true;
    meta(NFT_META_NFPROTO);
    cmp(true, std::string(1, static_cast<char>(NFPROTO_IPV4)));
  }
  const std::string& expressions() const { return list_; }

 private:
  static std::string attr(std::uint16_t type, std::string_view value) {
    std::string out;
    put_attribute(out, type, value);
    return out;
  }
  void expression(std::string_view name, std::string_view body) {
    std::string element;
    put_attribute(element, NFTA_EXPR_NAME, name_value(std::string(name)));
    put_nested(element, NFTA_EXPR_DATA, body);
    put_nested(list_, NFTA_LIST_ELEM, element);
  }
  std::string list_;
  bool has_ipv4_dependency_ = false;
};

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> quoted(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const auto inner = token.substr(1, token.size() - 2);
  if (inner.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// One match of a rule, in the rule's order, before it is written as expressions.
struct Match {
  enum class Kind { ipv4_payload, transport_payload, meta, socket_cgroup };
  Kind kind;
  bool equal = true;
  std::uint32_t key = 0;  // payload offset, meta key or cgroup level
  std::uint32_t length = 0;
  std::string value;
};

// A rule's text as our rendering writes it (conditions, verdict, comment) as the NEWRULE attributes
// after table and chain; nullopt for anything else (an anonymous set, a form it never writes), which
// then goes through libnftables.
std::optional<std::string> encode_rule(const std::vector<std::string_view>& t) {
  std::vector<Match> matches;
  std::optional<std::string> comment;
  std::optional<bool> accept;
  std::size_t i = 0;
  auto negated = [&](std::size_t& at) {
    if (at < t.size() && t[at] == "!=") {
      ++at;
      return true;
    }
    return false;
  };
  while (i < t.size()) {
    if (accept) {
      if (t[i] != "comment" || i + 2 != t.size()) return std::nullopt;
      comment = quoted(t[i + 1]);
      if (!comment || comment->empty() || comment->size() > 127) return std::nullopt;
      i += 2;
      continue;
    }
    const std::string_view word = t[i];
    if (word == "accept" || word == "drop") {
      accept = word == "accept";
      ++i;
    } else if (word == "ip" && i + 1 < t.size() && (t[i + 1] == "daddr" || t[i + 1] == "saddr")) {
      const std::uint32_t offset = t[i + 1] == "daddr" ? 16 : 12;
      i += 2;
      const bool neq = negated(i);
      in_addr address{};
      if (i >= t.size() || ::inet_pton(AF_INET, std::string(t[i]).c_str(), &address) != 1) return std::nullopt;
      ++i;
      matches.push_back({Match::Kind::ipv4_payload, !neq, offset, 4, std::string(reinterpret_cast<const char*>(&address), 4)});
    } else if (word == "th" && i + 1 < t.size() && (t[i + 1] == "dport" || t[i + 1] == "sport")) {
      const std::uint32_t offset = t[i + 1] == "dport" ? 2 : 0;
      i += 2;
      const bool neq = negated(i);
      const auto port = i < t.size() ? number<std::uint16_t>(t[i]) : std::nullopt;
      if (!port) return std::nullopt;
      ++i;
      matches.push_back({Match::Kind::transport_payload, !neq, offset, 2, host_value(htons(*port))});
    } else if (word == "meta" && i + 1 < t.size()) {
      const std::string_view key = t[i + 1];
      i += 2;
      const bool neq = negated(i);
      if (i >= t.size()) return std::nullopt;
      if (key == "l4proto") {
        const auto protocol = number<std::uint8_t>(t[i]);  // `{ tcp, udp }` is a set: not here
        if (!protocol) return std::nullopt;
        matches.push_back({Match::Kind::meta, !neq, NFT_META_L4PROTO, 1, std::string(1, static_cast<char>(*protocol))});
      } else if (key == "oif" || key == "iif") {
        const auto index = number<std::uint32_t>(t[i]);
        if (!index) return std::nullopt;
        matches.push_back({Match::Kind::meta, !neq, key == "oif" ? NFT_META_OIF : NFT_META_IIF, 4, host_value(*index)});
      } else if (key == "oifname" || key == "iifname") {
        const auto name = quoted(t[i]);
        // A name without a wildcard is compared over the whole IFNAMSIZ, as nft does.
        if (!name || name->empty() || name->size() >= 16 || name->back() == '*' || name->find('\\') != std::string::npos)
          return std::nullopt;
        std::string value(16, '\0');
        std::memcpy(value.data(), name->data(), name->size());
        matches.push_back({Match::Kind::meta, !neq, key == "oifname" ? NFT_META_OIFNAME : NFT_META_IIFNAME, 16, value});
      } else {
        return std::nullopt;
      }
      ++i;
    } else if (word == "socket" && i + 3 < t.size() && t[i + 1] == "cgroupv2" && t[i + 2] == "level") {
      const auto level = number<std::uint32_t>(t[i + 3]);
      i += 4;
      const bool neq = negated(i);
      const auto path = i < t.size() ? quoted(t[i]) : std::nullopt;
      if (!level || !path) return std::nullopt;
      ++i;
      // nft names a cgroup by its folder below /sys/fs/cgroup and matches its inode, the cgroup's id.
      struct stat st {};
      if (::stat(("/sys/fs/cgroup/" + *path).c_str(), &st) != 0) return std::nullopt;
      matches.push_back({Match::Kind::socket_cgroup, !neq, *level, 8, host_value(static_cast<std::uint64_t>(st.st_ino))});
    } else {
      return std::nullopt;
    }
  }
  if (!accept || !comment) return std::nullopt;

  // nft merges equal matches of adjacent header fields into one: a source and a destination port
  // become one 4-byte match at the lower offset, where that match stood. The one pair our rendering
  // can hold; any other pairing of transport matches (two of a field, both negated, a mixed pair
  // with more) is left to libnftables.
  std::vector<std::size_t> ports;
  for (std::size_t m = 0; m < matches.size(); ++m)
    if (matches[m].kind == Match::Kind::transport_payload) ports.push_back(m);
  if (ports.size() > 2) return std::nullopt;
  if (ports.size() == 2) {
    Match& a = matches[ports[0]];
    Match& b = matches[ports[1]];
    if (a.key == b.key || (!a.equal && !b.equal)) return std::nullopt;
    if (a.equal && b.equal) {
      Match& low = a.key == 0 ? a : b;
      const Match& high = a.key == 0 ? b : a;
      low.value += high.value;
      low.length = 4;
      matches.erase(matches.begin() + static_cast<std::ptrdiff_t>(a.key == 0 ? ports[1] : ports[0]));
    }
  }

  RuleEncoder rule;
  for (const Match& m : matches) {
    switch (m.kind) {
      case Match::Kind::ipv4_payload:
        rule.ipv4_dependency();
        rule.payload(NFT_PAYLOAD_NETWORK_HEADER, m.key, m.length);
        break;
      case Match::Kind::transport_payload: rule.payload(NFT_PAYLOAD_TRANSPORT_HEADER, m.key, m.length); break;
      case Match::Kind::meta: rule.meta(m.key); break;
      case Match::Kind::socket_cgroup: rule.socket_cgroup(m.key); break;
    }
    rule.cmp(m.equal, m.value);
  }
  rule.verdict(*accept);
  std::string attributes;
  put_nested(attributes, NFTA_RULE_EXPRESSIONS, rule.expressions());
  // libnftnl's user data: (type 0 = comment, length with its NUL, the text with its NUL).
  std::string userdata;
  userdata += '\0';
  userdata += static_cast<char>(comment->size() + 1);
  userdata += *comment;
  userdata += '\0';
  put_attribute(attributes, NFTA_RULE_USERDATA, userdata);
  return attributes;
}

constexpr std::string_view kTablePrefix = "inet vuvo ";

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::optional<NftablesSink::NetlinkBatch> NftablesSink::encode_batch(const std::string& text, std::uint32_t first_seq) {
  NetlinkBatch batch;
  std::uint32_t seq = first_seq;
  put_batch_marker(batch.bytes, NFNL_MSG_BATCH_BEGIN, seq++);
  const std::string table = name_value("vuvo");
  std::istringstream in(text);
  std::string line;
  std::size_t first_message = std::string::npos, last_message = std::string::npos;
  std::vector<std::size_t> added_at;  // where each NEWRULE message begins
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last_message = batch.bytes.size();
    if (first_message == std::string::npos) first_message = last_message;
    std::string_view rest = line;
    std::string_view verb;
    for (std::string_view form : {"delete chain ", "add chain ", "delete rule ", "insert rule ", "add rule "})
      if (rest.starts_with(form)) verb = form;
    if (verb.empty()) return std::nullopt;
    rest.remove_prefix(verb.size());
    if (!rest.starts_with(kTablePrefix)) return std::nullopt;
    rest.remove_prefix(kTablePrefix.size());
    const auto t = words(rest);
    if (t.empty()) return std::nullopt;
    std::string attributes;
    if (verb == "delete chain " || verb == "add chain ") {
      if (t.size() != 1) return std::nullopt;
      put_attribute(attributes, NFTA_CHAIN_TABLE, table);
      put_attribute(attributes, NFTA_CHAIN_NAME, name_value(std::string(t[0])));
      if (verb == "add chain ")
        put_message(batch.bytes, NFT_MSG_NEWCHAIN, NLM_F_CREATE, seq++, attributes);
      else
        put_message(batch.bytes, NFT_MSG_DELCHAIN, 0, seq++, attributes);
      continue;
    }
    put_attribute(attributes, NFTA_RULE_TABLE, table);
    put_attribute(attributes, NFTA_RULE_CHAIN, name_value(std::string(t[0])));
    if (verb == "delete rule ") {
      const auto handle = t.size() == 3 && t[1] == "handle" ? number<std::uint64_t>(t[2]) : std::nullopt;
      if (!handle) return std::nullopt;
      put_attribute(attributes, NFTA_RULE_HANDLE, be64_value(*handle));
      put_message(batch.bytes, NFT_MSG_DELRULE, 0, seq++, attributes);
      continue;
    }
    std::size_t body = 1;
    std::uint16_t flags = NLM_F_CREATE | NLM_F_APPEND;
    if (verb == "insert rule ") {
      // Before the rule at that handle, as `insert rule ... position` does.
      const auto handle = t.size() > 3 && t[1] == "position" ? number<std::uint64_t>(t[2]) : std::nullopt;
      if (!handle) return std::nullopt;
      put_attribute(attributes, NFTA_RULE_POSITION, be64_value(*handle));
      flags = NLM_F_CREATE;
      body = 3;
    }
    auto rule = encode_rule(std::vector<std::string_view>(t.begin() + static_cast<std::ptrdiff_t>(body), t.end()));
    if (!rule) return std::nullopt;
    attributes += *rule;
    added_at.push_back(batch.bytes.size());
    put_message(batch.bytes, NFT_MSG_NEWRULE, flags, seq++, attributes);
  }
  if (last_message == std::string::npos) return std::nullopt;
  // The added rules' echo, for a few of them: hundreds of echoes would overrun the receive buffer
  // (the caller reads a large batch's handles with one dump instead). A batch that adds none is told
  // as one whose echo holds no rule.
  auto add_flags = [&batch](std::size_t at, std::uint16_t flags) {
    nlmsghdr header{};
    std::memcpy(&header, batch.bytes.data() + at, sizeof header);
    header.nlmsg_flags = static_cast<std::uint16_t>(header.nlmsg_flags | flags);
    std::memcpy(batch.bytes.data() + at, &header, sizeof header);
  };
  if (added_at.size() <= kEchoedRules) {
    for (const std::size_t at : added_at) add_flags(at, NLM_F_ECHO);
    batch.echoed = true;
  }
  // The first message after the batch head asks for its echo: the kernel then also reports the
  // generation the batch's commit made (NFT_MSG_NEWGEN, sent while the commit still holds the
  // ruleset), but only when that message, the one the batch's commit looks at, asked for an echo. So
  // the commit needs no request after it to learn the generation. (Its own echo, a chain or rule
  // deleted or added, is read past.)
  add_flags(first_message, NLM_F_ECHO);
  // Only the last message asks for an acknowledgement: the kernel reports every error anyway, and an
  // acknowledgement per message would overrun the socket's receive buffer in a batch of hundreds.
  add_flags(last_message, NLM_F_ACK);
  batch.last_seq = seq - 1;
  put_batch_marker(batch.bytes, NFNL_MSG_BATCH_END, seq);
  batch.first_seq = first_seq;
  return batch;
}

namespace {
}  // namespace

NftablesSink::~NftablesSink() {
  if (ctx_) nft_ctx_free(ctx_);
  if (netlink_fd_ >= 0) ::close(netlink_fd_);
}

namespace {
// The calling thread's open operations and the namespace read in them. Per thread, since another
// thread may be in another namespace; and kept with the thread's id, since a child forked in the
// middle of an operation copies these variables and must read its namespace for itself.
struct ThreadOperation {
  unsigned depth = 0;
  pid_t tid = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> netns;
};
thread_local ThreadOperation t_operation;
}  // namespace

void NftablesSink::begin_operation() {
  if (t_operation.depth == 0 || t_operation.tid != ::gettid()) t_operation = ThreadOperation{0, ::gettid(), {}};
  ++t_operation.depth;
}

void NftablesSink::end_operation() {
  if (t_operation.depth > 0 && --t_operation.depth == 0) t_operation.netns.reset();
}

std::optional<NftablesSink::Netns> NftablesSink::current_netns() {
  const bool in_operation = t_operation.depth > 0 && t_operation.tid == ::gettid();
  if (in_operation && t_operation.netns) return Netns{t_operation.netns->first, t_operation.netns->second};
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) return std::nullopt;
  if (in_operation) t_operation.netns.emplace(ns.st_dev, ns.st_ino);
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
  added_rules_.reset();
  committed_stamp_.reset();
  // A batch of single changes goes to the kernel as our own messages: libnftables would first fill
  // its cache, and for an insert at a position that is a dump of every rule of every table in the
  // namespace, parsed back into its own form (milliseconds at a thousand rules). A whole table, or a
  // rule form the encoder does not write, goes through libnftables.
  if (auto encoded = encode_batch(batch, netlink_seq_ + 1); encoded && encoded->bytes.size() <= kMaxNetlinkBatch) {
    netlink_seq_ = encoded->last_seq + 1;
    ++netlink_batches_;
    return send_batch_locked(*encoded);
  }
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

WinCode NftablesSink::send_batch_locked(const NetlinkBatch& batch) {
  const int fd = netlink_locked();
  if (fd < 0) {
    last_error_ = "no netlink socket";
    return fwcode::kGenFailure;
  }
  if (::send(fd, batch.bytes.data(), batch.bytes.size(), 0) != static_cast<ssize_t>(batch.bytes.size())) {
    last_error_ = std::string("netlink batch not sent: ") + std::strerror(errno);
    close_netlink_locked();
    return fwcode::kGenFailure;
  }
  // After the whole batch (committed, or on any error aborted whole) the kernel answers, in order,
  // each message that failed and then the last one, which asked for an acknowledgement; or the batch
  // head alone when it could not run the batch at all.
  // The echo of the added rules comes as the kernel commits, before the acknowledgement.
  bool answered = false;
  int error = 0;
  std::vector<RuleHandle> echoed;
  std::optional<std::uint32_t> generation;
  std::vector<char> buf(64 * 1024);
  while (!answered) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      last_error_ = "netlink batch: no answer";
      close_netlink_locked();
      return fwcode::kGenFailure;
    }
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq < batch.first_seq || msg->nlmsg_seq > batch.last_seq) continue;
      if (batch.echoed && msg->nlmsg_type == kNftType(NFT_MSG_NEWRULE) &&
          msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg))) {
        RuleHandle rule;
        bool ours = false;
        for_each_attribute(static_cast<const char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                           msg->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)), [&](std::uint16_t type, std::string_view value) {
                             if (type == NFTA_RULE_TABLE) ours = value.substr(0, value.find('\0')) == "vuvo";
                             read_rule_attribute(rule, type, value);
                           });
        if (ours && rule.handle != 0) echoed.push_back(std::move(rule));
        continue;
      }
      if (msg->nlmsg_type == kNftType(NFT_MSG_NEWGEN)) {
        generation = generation_attribute(msg);
        continue;
      }
      if (msg->nlmsg_type != NLMSG_ERROR) continue;
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
      if (err->error != 0 && error == 0) error = -err->error;
      if (msg->nlmsg_seq == batch.first_seq || msg->nlmsg_seq == batch.last_seq) answered = true;
    }
  }
  if (error != 0) {
    last_error_ = std::string("netlink batch refused: ") + std::strerror(error);
    return fwcode::kGenFailure;
  }
  if (batch.echoed) added_rules_ = std::move(echoed);
  if (generation) committed_stamp_ = RulesetStamp{netlink_netns_.dev, netlink_netns_.ino, *generation};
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
    if (n >= static_cast<ssize_t>(NLMSG_HDRLEN) && reply->nlmsg_len <= static_cast<std::uint32_t>(n) &&
        reply->nlmsg_seq == request.header.nlmsg_seq && reply->nlmsg_type == kNftType(NFT_MSG_NEWGEN))
      generation = generation_attribute(reply);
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
                           read_rule_attribute(rule, type, value);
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
    read_rule_attribute(rule, type, value);
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RuleHandle>{};
  return std::optional<RuleHandle>(std::move(rule));
}

}  // namespace vuvo::platform
