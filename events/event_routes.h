// The history route of the events timeline: GET /api/events/history reads
// its query parameters into an EventFilter and answers one page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quelmo {
class WebServer;
}

namespace quelmo::events {

class EventStore;
struct Event;

// One event as the history route and the live stream show it: {"id",
// "time" (local, with milliseconds), "switch", "kind", "severity", "text",
// "data"}.
nlohmann::json event_json(const Event& event);

void register_event_history_routes(WebServer& web, const EventStore& store);

// Milliseconds since the epoch of a "since"/"until" value: seconds since the
// epoch (fractions allowed) or local time as "YYYY-MM-DDTHH:MM[:SS[.fff]]"
// (a space may stand for the "T"). None when it is neither.
std::optional<std::int64_t> time_parameter_ms(std::string_view text);

}  // namespace quelmo::events
