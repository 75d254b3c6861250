/*
 * Writes parsed JSON as the one exact text that signatures are computed over, and reads the fixed
 * form of expiry times. append walks the value recursively and adds to a single output string,
 * giving up at the first value that has no canonical form; canonical_json then drops the partial
 * text and returns an error. parse_expires checks the shape itself before it lets the general date
 * parser judge the fields.
 */
#include <algorithm>
#include <cctype>
#include <vector>

#include "support/rfc3339.h"
#include "update_manager/tuf/tuf.h"

namespace vuvo::update_manager::tuf {
namespace {

// Only the quote and the backslash are escaped; a newline goes out as the raw byte, not as \n. An
// ordinary JSON writer would give other bytes, and the signatures would no longer verify.
void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// After false, `out` holds a partial text that must not be used.
bool append(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      out += "null";
      return true;
    case json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    // Signed and unsigned integers are read in their own types, so both the largest 64-bit value
    // and negative ones keep their digits.
    case json::Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return true;
    case json::Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return true;
    case json::Value::value_t::string: {
      const auto& text = value.get_ref<const json::SecureString&>();
      append_string(out, std::string_view(text.data(), text.size()));
      return true;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case json::Value::value_t::object: {
      // Views and pointers into `value` are sorted, so no member is copied.
      std::vector<std::pair<std::string_view, const json::Value*>> members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items())
        members.emplace_back(std::string_view(key.data(), key.size()), &member);
      // Byte order of the UTF-8 keys, which is code point order.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // For example, {"b":1,"a":[2,3]} comes out as {"a":[2,3],"b":1}.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        if (!append(out, *member)) return false;
      }
      out += '}';
      return true;
    }
    default:  // a fraction, an exponent, an integer beyond 64 bits, a binary value
      return false;
  }
}

// The caller must have checked that the text reaches from + count; there is no bounds check here.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

TufResult<std::string> canonical_json(const json::Value& value) {
  std::string out;
  if (!append(out, value)) return std::unexpected(TufError{FailureClass::invalid, "a non-integer number"});
  return out;
}

std::optional<std::int64_t> parse_expires(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ: no fraction, no offset, upper-case separators.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // With the length and the six separators fixed above, these ranges cover the other 14 positions.
  if (!digits(text, 0, 4) || !digits(text, 5, 2) || !digits(text, 8, 2) || !digits(text, 11, 2) ||
      !digits(text, 14, 2) || !digits(text, 17, 2))
    return std::nullopt;
  auto parsed = parse_rfc3339(text);  // checks that the date exists and the fields are in range
  if (!parsed || parsed->nanoseconds != 0) return std::nullopt;
  return parsed->unix_seconds;
}

}  // namespace vuvo::update_manager::tuf
