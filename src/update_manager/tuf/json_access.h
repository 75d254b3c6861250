#pragma once
// Reading members of a strict JSON document (support/json.h) by key, for the TUF client and the
// release rules built on its targets.
#include <string_view>

#include "support/json.h"

namespace vuvo::update_manager::tuf {

// The text of a string value (the caller checked is_string()).
inline std::string_view json_text(const json::Value& v) {
  const auto& s = v.get_ref<const json::SecureString&>();
  return {s.data(), s.size()};
}

// The member of an object by exact key, or null. The parser refused repeated keys.
inline const json::Value* json_member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.items())
    if (std::string_view(name.data(), name.size()) == key) return &value;
  return nullptr;
}

}  // namespace vuvo::update_manager::tuf
