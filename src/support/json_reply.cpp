#include "support/json_reply.h"

#include <string>

#include "support/secret.h"

namespace vuvo::json {

Reply to_reply(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      Reply out = Reply::object();
      for (const auto& [key, member] : value.items()) out[std::string(key.data(), key.size())] = to_reply(member);
      return out;
    }
    case Value::value_t::array: {
      Reply out = Reply::array();
      for (const Value& element : value) out.push_back(to_reply(element));
      return out;
    }
    case Value::value_t::string: {
      const auto& text = value.get_ref<const SecureString&>();
      return Reply(std::string(text.data(), text.size()));
    }
    case Value::value_t::boolean:
      return Reply(value.get<bool>());
    case Value::value_t::number_unsigned:
      return Reply(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return Reply(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return Reply(value.get<double>());
    default:
      return Reply(nullptr);
  }
}

void wipe_reply_strings(Reply& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) wipe_reply_strings(member);
  }
}

}  // namespace vuvo::json
