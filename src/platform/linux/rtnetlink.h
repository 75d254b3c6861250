#pragma once
// A thin rtnetlink channel on libmnl: one socket per request, opened in the network namespace of the
// calling thread, with a receive deadline so that a stuck kernel answer never blocks a caller.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace vuvo::platform::rtnl {

// Builds one request; the channel fills in sequence number and flags it needs.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);
  nlmsghdr* header() { return header_; }
  // The family header (ifinfomsg, rtmsg, ifaddrmsg, fib_rule_hdr) right after the netlink header.
  template <class T>
  T* extra() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(header_, sizeof(T)));
  }
  void put_u32(std::uint16_t type, std::uint32_t value) { mnl_attr_put_u32(header_, type, value); }
  void put_u8(std::uint16_t type, std::uint8_t value) { mnl_attr_put_u8(header_, type, value); }
  void put_bytes(std::uint16_t type, const void* data, std::size_t size) {
    mnl_attr_put(header_, type, size, data);
  }

 private:
  std::vector<char> buffer_;
  nlmsghdr* header_;
};

using MessageHandler = std::function<void(const nlmsghdr*)>;

// Sends the request and hands every answer message to `on_message` until the kernel says done (a
// dump) or acknowledges (a change). A kernel error comes back as its errno in the error's message
// and code "netlink_failed"; errno_of() reads it back.
Result<void> exchange(Request& request, const MessageHandler& on_message = {});

// Tells whether anything the routing answers depend on may have changed since the last call: links,
// addresses, routes and rules of both families. It listens to the kernel's change notifications on
// a socket of its own, which the kernel fills while the changing request is handled, so a change
// that completed before a call is always seen by it. Asking costs one non-blocking read. It answers
// "changed" at the first call, after a missed notification (a full socket), when it cannot listen,
// and when the calling thread is in another network namespace than the one it listens in (it then
// listens there). Safe to call from several threads.
class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  bool changed();

 private:
  bool open_here();
  std::mutex mutex_;
  UniqueFd fd_;
  unsigned long long ns_dev_ = 0, ns_ino_ = 0;
};

// The errno a failed exchange carried (0 when it was not a kernel refusal).
int errno_of(const Error& error);

// Every attribute of a message after its family header, indexed by type (nullptr when absent).
std::vector<const nlattr*> attributes(const nlmsghdr* message, std::size_t family_header_size, std::uint16_t max_type);

// The kernel's announcements of rtnetlink groups (RTMGRP_LINK, RTMGRP_IPV4_IFADDR, ...) in the
// network namespace of the calling thread, so that a wait for a link or an address is woken by the
// change itself instead of polling for it. Subscribe before the first look, then look again after
// every wake-up: an announcement says that something changed, not what.
class Announcements {
 public:
  explicit Announcements(std::uint32_t groups);
  // Until an announcement comes (every one queued so far is taken) or `until`. Without a
  // subscription (the socket could not be made) it waits `fallback` at most, as a plain poll would.
  void wait(std::chrono::steady_clock::time_point until,
            std::chrono::milliseconds fallback = std::chrono::milliseconds(10));

 private:
  UniqueFd fd_;
};

}  // namespace vuvo::platform::rtnl
