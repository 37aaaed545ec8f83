#pragma once
// The process-wide client tag: recorded once at module load by the JavaScript binding and read
// by every service client built afterwards to compose its default user agent.

#include <optional>
#include <string_view>

namespace orvix_dev::client {

// The tag the Node-API binding records.
inline constexpr std::string_view kNapiClientTag = "orvix-napi/0.50.0";

// Records the tag; only the first call has an effect. Thread-safe.
void record_client_tag(std::string_view tag);

// The recorded tag, or none before `record_client_tag`.
[[nodiscard]] std::optional<std::string_view> client_tag();

}  // namespace orvix_dev::client
