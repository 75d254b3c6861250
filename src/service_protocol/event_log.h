#pragma once
// The service's diagnostic file `service-events.jsonl`: append-only, one compact JSON object per line,
// never read back by the system. Writing it must never disturb the caller, so every failure (missing
// folder, full disk, a file that cannot be opened) is swallowed.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/clock.h"

namespace vuvo::service_protocol {

inline constexpr std::string_view kServiceEventsFile = "service-events.jsonl";

// Appends {"code":…,"event":…,"timestamp_unix":N} and LF. The timestamp is whole Unix seconds from
// `clock` (0 before the epoch).
void append_service_event(const std::filesystem::path& service_dir, std::string_view event,
                          std::string_view code, const platform::Clock& clock);

// Appends {"event":"configuration_http_rejected","status":N} and LF; the WireGuard configuration
// fetch writes it when the control API rejects the request.
void append_configuration_http_rejected(const std::filesystem::path& service_dir, std::uint16_t status);

}  // namespace vuvo::service_protocol
