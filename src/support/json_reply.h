#pragma once
// Passing a parsed document on in a reply. The parsed form (json::Value) keeps its strings in wiping
// storage; a reply (json::Reply) does not, so a reply that carries a secret from an answer (session
// tokens) is wiped with wipe_reply_strings once it has been written out.
#include "support/json.h"

namespace vuvo::json {

// The same value in another document type whose objects keep their keys in byte order (std::map):
// a repeated key keeps its last value, and an integer kept wide by the parser becomes the double it
// denotes.
template <class Sorted>
Sorted to_sorted(const Value& value) {
  using String = typename Sorted::string_t;
  switch (value.type()) {
    case Value::value_t::object: {
      Sorted out = Sorted::object();
      for (const auto& [key, member] : value.items())
        out[String(key.data(), key.size())] = to_sorted<Sorted>(member);
      return out;
    }
    case Value::value_t::array: {
      Sorted out = Sorted::array();
      for (const Value& element : value) out.push_back(to_sorted<Sorted>(element));
      return out;
    }
    case Value::value_t::string: {
      const auto& text = value.template get_ref<const SecureString&>();
      return Sorted(String(text.data(), text.size()));
    }
    case Value::value_t::boolean:
      return Sorted(value.template get<bool>());
    case Value::value_t::number_unsigned:
      return Sorted(value.template get<std::uint64_t>());
    case Value::value_t::number_integer:
      return Sorted(value.template get<std::int64_t>());
    case Value::value_t::number_float:
      return Sorted(value.template get<double>());
    case Value::value_t::binary:
      if (auto d = as_double(value)) return Sorted(*d);
      return Sorted(nullptr);
    default:
      return Sorted(nullptr);
  }
}

// The same value as a reply value (objects then write their keys in byte order).
Reply to_reply(const Value& value);

// Overwrites every string value inside the reply (object keys are names, not secrets) and leaves the
// strings empty.
void wipe_reply_strings(Reply& value) noexcept;

}  // namespace vuvo::json
