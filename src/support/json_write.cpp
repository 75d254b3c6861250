#include <memory>
#include <new>

#include "support/json.h"

namespace vuvo::json {

// nlohmann's writer already has the value forms we promise: shortest round-trip floats with ".0" for
// whole numbers, null for non-finite values, \b \t \n \f \r and lower-case \u00xx for other controls,
// everything else (U+007F included) as raw UTF-8.
std::string dump(const Reply& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dump(const Record& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

class SecretTextOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretTextOutput(SecretText& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out_.append({s, length}); }

 private:
  SecretText& out_;
};

using Serializer = nlohmann::detail::serializer<Reply>;

// The writer copies every string through a scratch array inside itself; it lives in wiping storage
// so that array is overwritten when the writer goes.
struct SerializerInSecretStorage {
  void operator()(Serializer* s) const noexcept {
    s->~Serializer();
    WipingAllocator<Serializer>().deallocate(s, 1);
  }
};

}  // namespace

SecretText dump_secret(const Reply& v) {
  SecretText out;
  Serializer* raw = WipingAllocator<Serializer>().allocate(1);
  try {
    ::new (static_cast<void*>(raw)) Serializer(std::make_shared<SecretTextOutput>(out), ' ',
                                               nlohmann::json::error_handler_t::replace);
  } catch (...) {
    WipingAllocator<Serializer>().deallocate(raw, 1);
    throw;
  }
  std::unique_ptr<Serializer, SerializerInSecretStorage> writer(raw);
  writer->dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  return out;
}

}  // namespace vuvo::json
