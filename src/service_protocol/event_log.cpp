#include "service_protocol/event_log.h"

#include <string>

#include "support/files.h"
#include "support/json.h"

namespace vuvo::service_protocol {
namespace {

// One write(2) per line with O_APPEND, so workers logging at the same time never interleave inside a
// line, and O_NOFOLLOW, so a link planted under the name cannot point a root append elsewhere.
void append_event_line(const std::filesystem::path& service_dir, const json::Reply& line) {
  const std::string text = json::dump(line) + "\n";
  (void)files::append_line(service_dir / kServiceEventsFile, text);
}

}  // namespace

void append_service_event(const std::filesystem::path& service_dir, std::string_view event,
                          std::string_view code, const platform::Clock& clock) {
  json::Reply line = json::Reply::object();
  line["code"] = code;
  line["event"] = event;
  line["timestamp_unix"] = clock.unix_seconds();
  append_event_line(service_dir, line);
}

void append_configuration_http_rejected(const std::filesystem::path& service_dir, std::uint16_t status) {
  json::Reply line = json::Reply::object();
  line["event"] = "configuration_http_rejected";
  line["status"] = status;
  append_event_line(service_dir, line);
}

}  // namespace vuvo::service_protocol
