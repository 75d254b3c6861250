#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace vuvo::json {
namespace {

// Marks a binary value as the digits of a kept wide integer; the parser makes no other binary value.
constexpr std::uint64_t kWideIntegerSubtype = 0x57;

// Builds the document through SAX so that depth, repeated keys and source order are ours to decide;
// the library's own DOM parser keeps the last duplicate and has no depth limit.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  // The lexer hands every literal with a minus sign here, so 0 can only be "-0": it is kept as the
  // double it denotes, so that no unsigned field reads a signed zero as 0.
  bool number_integer(number_integer_t n) {
    if (n == 0) return put(Value(-0.0));
    return n >= 0 ? put(Value(static_cast<number_unsigned_t>(n))) : put(Value(n));
  }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  template <class Text>
  bool number_float(number_float_t f, const Text& literal) {
    const std::string_view text(std::data(literal), std::size(literal));
    if (options_.keep_wide_integers && !text.empty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return put(Value::binary(binary_t::container_type(text.begin(), text.end()), kWideIntegerSubtype));
    }
    return put(Value(f));
  }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return fail_with("invalid_json"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& top = stack_.back();
    auto& obj = top.value->get_ref<Value::object_t&>();
    if (!options_.keep_repeated_keys &&
        (std::any_of(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == k; }) ||
         (top.pending_key && *top.pending_key == k))) {
      return fail_with("duplicate_key");
    }
    top.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail_with("invalid_json");
  }

  Result<Value> take() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

 private:
  struct Frame {
    Value* value;
    std::optional<string_t> pending_key;
  };

  bool fail_with(const char* code) {
    if (error_.empty()) error_ = code;
    return false;
  }

  // Places a finished value into the container on top (or as the root) and returns where it went.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      auto& arr = top.value->get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top.value->get_ref<Value::object_t&>();
    obj.emplace_back(std::move(*top.pending_key), std::move(v));
    top.pending_key.reset();
    return &obj.back().second;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (stack_.size() + 1 > options_.max_depth) return fail_with("json_too_deep");
    Value* where = place(std::move(container));
    stack_.push_back(Frame{where, std::nullopt});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  ParseOptions options_;
  Value root_;
  // Pointers into containers stay valid: a container only grows while it is on top of the stack, and
  // its parent does not grow until it is closed.
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  return parse(text, ParseOptions{.max_depth = max_depth});
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The library's lexer skips a UTF-8 byte-order mark silently; we do not accept one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("invalid_json", "byte-order mark");
  }
  // The library's lexer takes a NUL byte for the end of the input, so "<value>\0<anything>" would
  // parse as the value alone. A raw NUL is never part of JSON text (it is not white space, and inside
  // a string it must be escaped), so refusing it anywhere is the same as requiring that only white
  // space follows the value, without trusting the lexer to have looked.
  if (text.find('\0') != std::string_view::npos) return fail("invalid_json", "NUL byte");
  // The library's lexer and its error texts copy the body's characters into plain buffers; a secret
  // read here must not outlive the parse in them.
  const HeapWipeScope wipe_what_the_parser_releases;
  StrictBuilder builder(options);
  bool done = false;
  try {
    done = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return fail("invalid_json");
  }
  auto result = builder.take();
  if (!result) return result;
  if (!done) return fail("invalid_json");
  return result;
}

Result<std::vector<const Value*>> read_record(const Value& value, std::span<const Field> fields,
                                              const RecordOptions& options) {
  std::vector<const Value*> slots(fields.size(), nullptr);
  if (value.is_array()) {
    const auto& arr = value.get_ref<const Value::array_t&>();
    if (arr.size() < options.array_offset) return fail("array_length");
    const std::size_t n = arr.size() - options.array_offset;
    const std::size_t min = std::min(options.min_array, fields.size());
    if (n < min || n > fields.size()) return fail("array_length");
    for (std::size_t i = 0; i < n; ++i) slots[i] = &arr[options.array_offset + i];
    return slots;
  }
  if (!value.is_object()) return fail("wrong_type");
  for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
    const std::string_view k(key.data(), key.size());
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == k; });
    if (it == fields.end()) {
      if (std::find(options.ignore.begin(), options.ignore.end(), k) != options.ignore.end()) continue;
      if (options.unknown == UnknownKeys::skip) continue;
      return fail("unknown_field", std::string(k));
    }
    const auto index = static_cast<std::size_t>(it - fields.begin());
    if (slots[index] != nullptr) return fail("duplicate_field", std::string(k));
    slots[index] = &member;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && slots[i] == nullptr) return fail("missing_field", std::string(fields[i].name));
  }
  return slots;
}

std::optional<std::string_view> wide_integer_digits(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kWideIntegerSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

Result<double> as_double(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (auto digits = wide_integer_digits(v)) {
    // Beyond 64 bits from_chars rounds to the nearest double, as reading the literal would.
    double d = 0;
    std::from_chars(digits->data(), digits->data() + digits->size(), d);
    return d;
  }
  return fail("wrong_type");
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail("wrong_type");
  return v.get<bool>();
}

Result<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail("out_of_range");  // negative
  return fail("wrong_type");
}

namespace {
template <class T>
Result<T> as_narrow(const Value& v) {
  auto wide = as_u64(v);
  if (!wide) return std::unexpected(wide.error());
  if (*wide > std::numeric_limits<T>::max()) return fail("out_of_range");
  return static_cast<T>(*wide);
}
}  // namespace

Result<std::uint32_t> as_u32(const Value& v) { return as_narrow<std::uint32_t>(v); }
Result<std::uint16_t> as_u16(const Value& v) { return as_narrow<std::uint16_t>(v); }
Result<std::uint8_t> as_u8(const Value& v) { return as_narrow<std::uint8_t>(v); }

Result<std::string_view> as_string(const Value& v) {
  if (!v.is_string()) return fail("wrong_type");
  const auto& s = v.get_ref<const Value::string_t&>();
  return std::string_view(s.data(), s.size());
}

Result<SecretText> as_secret(const Value& v) {
  auto s = as_string(v);
  if (!s) return std::unexpected(s.error());
  return SecretText(*s);
}

Result<std::size_t> as_enum(const Value& v, std::span<const std::string_view> names,
                            bool empty_object_is_null) {
  std::string_view name;
  if (v.is_string()) {
    name = *as_string(v);
  } else if (v.is_object()) {
    const auto& obj = v.get_ref<const Value::object_t&>();
    if (obj.size() != 1) return fail("wrong_type");
    const auto& [key, payload] = obj.front();
    const bool empty_object = payload.is_object() && payload.empty();
    if (!payload.is_null() && !(empty_object_is_null && empty_object)) return fail("wrong_type");
    name = std::string_view(key.data(), key.size());
  } else {
    return fail("wrong_type");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail("unknown_variant");
}

}  // namespace vuvo::json
