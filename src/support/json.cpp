#include "support/json.h"

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_set>

namespace vuvo::json {
namespace {

// Builds the document through SAX so that depth, repeated keys and source order are ours to decide;
// the library's own DOM parser keeps the last duplicate and has no depth limit.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) {
    return n >= 0 ? put(Value(static_cast<number_unsigned_t>(n))) : put(Value(n));
  }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  template <class Text>
  bool number_float(number_float_t f, const Text&) {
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
    if (std::any_of(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == k; }) ||
        (top.pending_key && *top.pending_key == k)) {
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
    if (stack_.size() + 1 > max_depth_) return fail_with("json_too_deep");
    Value* where = place(std::move(container));
    stack_.push_back(Frame{where, std::nullopt});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  // Pointers into containers stay valid: a container only grows while it is on top of the stack, and
  // its parent does not grow until it is closed.
  std::vector<Frame> stack_;
  std::string error_;
};

// The library's lexer keeps the raw text of the current token (a whole token, access tokens
// included) in a std::vector<char> with the ordinary allocator, which grows by doubling and frees its
// old blocks unwiped. Its room is reserved for the whole text before the first character is read, so
// it never grows, and it is wiped before the parser goes. The two members are private; an explicit
// instantiation may name them (access checks do not apply there), which is the only way in.

// The text, for the lexer. The parser reads its first token while it is being built, so the room is
// reserved at the first character asked for, when the lexer (a member built before that read) exists.
class WipingInput {
 public:
  using char_type = char;
  WipingInput(std::string_view text, nlohmann::detail::parser<Value, WipingInput>* owner)
      : text_(text), owner_(owner) {}
  std::char_traits<char>::int_type get_character();

 private:
  std::string_view text_;
  std::size_t next_ = 0;
  nlohmann::detail::parser<Value, WipingInput>* owner_;
};

using Parser = nlohmann::detail::parser<Value, WipingInput>;
using Lexer = nlohmann::detail::lexer<Value, WipingInput>;

template <class Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct ParserLexer {
  using type = Lexer Parser::*;
  friend type member_of(ParserLexer);
};
struct LexerTokenText {
  using type = std::vector<char> Lexer::*;
  friend type member_of(LexerTokenText);
};
template struct PrivateMember<ParserLexer, &Parser::m_lexer>;
template struct PrivateMember<LexerTokenText, &Lexer::token_string>;

std::vector<char>& token_text_of(Parser& parser) {
  return (parser.*member_of(ParserLexer{})).*member_of(LexerTokenText{});
}

std::char_traits<char>::int_type WipingInput::get_character() {
  if (owner_ != nullptr) {
    token_text_of(*owner_).reserve(text_.size() + 1);
    owner_ = nullptr;
  }
  if (next_ == text_.size()) return std::char_traits<char>::eof();
  return std::char_traits<char>::to_int_type(text_[next_++]);
}

// The parser lives in wiping storage (its lexer holds the current string token inline when it is
// short), and its token text is wiped before it is destroyed.
struct ParserRelease {
  void operator()(Parser* parser) const noexcept {
    std::vector<char>& tokens = token_text_of(*parser);
    secure_wipe(tokens.data(), tokens.capacity());
    parser->~Parser();
    WipingAllocator<Parser>().deallocate(parser, 1);
  }
};

bool parse_into(std::string_view text, StrictBuilder& builder) {
  Parser* storage = WipingAllocator<Parser>().allocate(1);
  try {
    ::new (static_cast<void*>(storage)) Parser(WipingInput(text, storage), nullptr, /*allow_exceptions_=*/true,
                                               /*skip_comments=*/false);
  } catch (...) {
    WipingAllocator<Parser>().deallocate(storage, 1);
    throw;
  }
  std::unique_ptr<Parser, ParserRelease> parser(storage);
  return parser->sax_parse(&builder, /*strict=*/true);
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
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
  StrictBuilder builder(max_depth);
  bool done = false;
  try {
    done = parse_into(text, builder);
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
