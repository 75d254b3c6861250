#pragma once
// The check a tunnel DNS probe's answer must pass: a complete, untruncated, successful answer to
// exactly the question asked, with at least one A/IN record among its first 128 answers.
#include <cstdint>
#include <span>

namespace vuvo::dns {

bool check_probe_reply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

}  // namespace vuvo::dns
