#pragma once
// Strict JSON reading for the pipe, the programs' own files and the providers' answers.
//
// parse() accepts exactly one JSON value surrounded by optional white space (space, tab, CR, LF),
// refuses a byte-order mark, a NUL byte anywhere in the text, invalid UTF-8, nesting deeper than the
// limit and any object with a repeated key. Object members keep their source order. Every allocation
// of the document goes through the wiping allocator, so a secret that arrived inside a body leaves no
// copy behind when the document is released, on success and failure alike.
//
// Numbers keep their form: a non-negative integer literal is number_unsigned, a negative one
// number_integer; a fraction, an exponent or an integer outside 64 bits is number_float. So 1.0 and
// 18446744073709551616 are never integers, and -0 (a zero with a sign) is the double -0.0, never the
// unsigned 0.
//
// Records are read with read_record(): object form (keys in any order) or array form (values in
// declaration order), unknown keys refused (pipe, own files) or skipped (provider answers).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/secret.h"

namespace vuvo::json {

using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecureString, bool, std::int64_t,
                                   std::uint64_t, double, WipingAllocator>;

// Reply values: keys written in ascending byte order.
using Reply = nlohmann::json;
// Records written as text: keys in declaration (insertion) order.
using Record = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 127;

// Error codes: "invalid_json" (syntax, UTF-8, BOM, NUL, trailing data), "json_too_deep", "duplicate_key".
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// A service reply holds records (where a repeated key is refused by read_record) beside free values
// (where the last repetition wins), and one 128-bit integer; its reader asks for both to be kept.
struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
  // Objects keep every repetition of a key, in source order; the reader of each value decides.
  bool keep_repeated_keys = false;
  // A run of digits too wide for 64 bits is kept as its text (see wide_integer_digits) instead of
  // turning into a rounded double.
  bool keep_wide_integers = false;
};
Result<Value> parse(std::string_view text, const ParseOptions& options);

// The digits of an integer kept by keep_wide_integers; nullopt for every other value.
std::optional<std::string_view> wide_integer_digits(const Value& v);
// Any JSON number (a kept wide integer included) as a double; "wrong_type" for other values.
Result<double> as_double(const Value& v);

enum class UnknownKeys { refuse, skip };

struct Field {
  std::string_view name;
  bool required = true;  // object form: a required key must be present (null still counts as present)
};

struct RecordOptions {
  UnknownKeys unknown = UnknownKeys::refuse;
  // Array form: the fewest elements accepted; elements past it may be left off the end. Defaults to
  // every field. More elements than fields are always refused.
  std::size_t min_array = std::numeric_limits<std::size_t>::max();
  // Object form: keys that are neither fields nor refused (for example the `op` of a request).
  std::span<const std::string_view> ignore = {};
  // Array form: elements to skip before the fields (for example the operation name).
  std::size_t array_offset = 0;
};

// One slot per field in declaration order; nullptr when the field is missing (object form) or left off
// the end (array form). Error codes: "wrong_type", "unknown_field", "missing_field", "duplicate_field",
// "array_length".
Result<std::vector<const Value*>> read_record(const Value& value, std::span<const Field> fields,
                                              const RecordOptions& options = {});

// A missing slot or a JSON null.
inline bool is_absent(const Value* v) { return v == nullptr || v->is_null(); }

// Typed readers; every one refuses a value of another JSON type with "wrong_type" and an integer that
// does not fit with "out_of_range".
Result<bool> as_bool(const Value& v);
Result<std::uint64_t> as_u64(const Value& v);
Result<std::uint32_t> as_u32(const Value& v);
Result<std::uint16_t> as_u16(const Value& v);
Result<std::uint8_t> as_u8(const Value& v);
Result<std::string_view> as_string(const Value& v);  // a view into the document
// Copies the text into secret storage (the document's own copy is wiped with the document).
Result<SecretText> as_secret(const Value& v);

// Enumerations: the bare name, or an object with the name as its single key and null as its value
// (an empty object counts as null when empty_object_is_null). Returns the index into names.
// Error codes: "wrong_type", "unknown_variant".
Result<std::size_t> as_enum(const Value& v, std::span<const std::string_view> names,
                            bool empty_object_is_null);

// Compact text of a reply (sorted keys) or a record (declaration order). Invalid UTF-8 inside a
// string is replaced rather than thrown.
std::string dump(const Reply& v);
std::string dump(const Record& v);

// The same text as dump(const Reply&), written into secret storage from the first byte on: neither a
// grown buffer nor the writer's own scratch space is released unwiped. For replies that may carry
// credentials.
SecretText dump_secret(const Reply& v);

}  // namespace vuvo::json
