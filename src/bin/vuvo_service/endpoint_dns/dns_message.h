#pragma once
// The service's own DNS messages as pure functions over bytes: the one-question A query it sends and
// the checks an answer must pass before an address in it is believed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/ipv4.h"

namespace vuvo::endpoint_dns {

using DnsBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kNoLabelLimit = static_cast<std::size_t>(-1);

// Header id, flags 0x0100 (recursion desired), one question: the host's labels as given (letter
// case kept), type A, class IN. The host must already be a valid name (labels of 1 to 63 bytes).
DnsBytes build_a_query(std::uint16_t id, std::string_view host);

// The offset just past the name that starts at `offset`, or nullopt. A compression pointer ends the
// name (it is not followed) when its second byte lies inside the message; a label type other than a
// length or a pointer, running past the end and reading `max_labels` labels all fail.
std::optional<std::size_t> skip_dns_name(std::span<const std::uint8_t> message, std::size_t offset,
                                         std::size_t max_labels = 128);

struct AnswerRecord {
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::span<const std::uint8_t> data;
};

// Walks `count` answer records from `offset` (owner names skipped with skip_dns_name and
// `max_labels`) until `accept` takes one: true when one was taken, false when none was, nullopt when a
// record does not fit in the message.
std::optional<bool> find_answer(std::span<const std::uint8_t> message, std::size_t offset, std::size_t count,
                                std::size_t max_labels, const std::function<bool(const AnswerRecord&)>& accept);

std::uint16_t read_u16(std::span<const std::uint8_t> message, std::size_t at);

// Not 0.0.0.0, not 127.0.0.0/8, not 224.0.0.0/4.
bool is_usable_answer_address(Ipv4 address);

// The address of the first usable A/IN record among the first 32 answers of a reply to `query`, or
// nullopt when the reply is not a complete, untruncated, successful answer to exactly that question.
std::optional<Ipv4> check_resolver_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

}  // namespace vuvo::endpoint_dns
