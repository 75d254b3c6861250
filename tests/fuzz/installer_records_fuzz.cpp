// The installer's records: the payload manifest and the update guard marker it finds on disk, the
// service registration command line it reads back and the service's update-stop reply. The first
// byte picks the reader.
#include "fuzz/fuzz_target.h"
#include "native_installer/records.h"

using namespace vuvo;
using namespace vuvo::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 5, in)) return 0;
  const std::string_view text = in.text();
  switch (in.choice) {
    case 0:
      (void)decode_payload_manifest(text);
      if (const auto manifest = check_payload_manifest(text, std::nullopt)) {
        for (const auto& file : manifest->files) VUVO_FUZZ_REQUIRE(check_payload_path(file.path).has_value());
      }
      (void)check_payload_manifest(text, "2.4.1");
      break;
    case 1:
      (void)decode_update_guard(text);
      (void)check_guard_matches_installer(text, "2.4.1", std::string(64, 'a'));
      break;
    case 2:
      (void)check_payload_path(text);
      break;
    case 3:
      if (const auto sid = check_service_binding(text)) VUVO_FUZZ_REQUIRE(text.starts_with(service_binding_prefix()));
      (void)is_domain_account_sid(text);
      break;
    default:
      (void)parse_update_stop_reply(text);
      break;
  }
  return 0;
}
