#include "dns/probe_message.h"

#include <algorithm>

#include "endpoint_dns/dns_message.h"

namespace vuvo::dns {

namespace {
constexpr std::size_t kMaxAnswersWalked = 128;
}  // namespace

bool check_probe_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
  using endpoint_dns::kHeaderBytes;
  if (query.size() < kHeaderBytes || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0xFA) != 0x80) return false;  // AA (0x04) and RD (0x01) masked out
  if ((reply[3] & 0x0F) != 0) return false;
  if (endpoint_dns::read_u16(reply, 4) != 1) return false;
  const std::size_t answers = endpoint_dns::read_u16(reply, 6);
  if (answers == 0) return false;
  if (!std::equal(query.begin() + kHeaderBytes, query.end(), reply.begin() + kHeaderBytes)) return false;

  // Any A/IN record of four bytes will do: the probe only asks whether DNS answers through here.
  const auto found = endpoint_dns::find_answer(reply, query.size(), std::min(answers, kMaxAnswersWalked),
                                               endpoint_dns::kNoLabelLimit, [](const endpoint_dns::AnswerRecord& r) {
                                                 return r.type == 1 && r.klass == 1 && r.data.size() == 4;
                                               });
  return found.value_or(false);
}

}  // namespace vuvo::dns
