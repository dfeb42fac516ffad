/*
 * Serves one page of the events timeline. The route reads the query parameters of GET
 * /api/events/history through filter_of into an EventFilter, and any bad parameter is refused with
 * a 400 HttpError. It then asks the EventStore for the page and sends each event through
 * event_json, together with the cursor of the next page. time_parameter_ms turns a since or until
 * value into milliseconds, and whole_number reads every numeric parameter.
 */
#include "events/event_routes.h"

#include <httplib.h>
#include <spdlog/fmt/fmt.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/web_server.h"
#include "events/event_store.h"

namespace quelmo::events {
namespace {

// Local time with milliseconds, "2026-12-16 10:00:00.250".
std::string time_text_of(std::int64_t time_ms) {
  const TimePoint t{std::chrono::milliseconds(time_ms)};
  // The three-digit milliseconds follow the local seconds, so a time_ms ending in 250 is written
  // with ".250".
  return fmt::format("{}.{:03d}", local_time_text(t), time_ms % 1000);
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t value = 0;
  // The whole text must be a number: an empty text, a leading space or plus, or trailing
  // characters as in "12a" give none. A leading minus is accepted and left to the callers' range
  // checks.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A kind has 1 to 40 characters, each a lower-case letter or an underscore: "config_change"
// passes, while "Trap" and "trap1" do not.
bool is_kind_name(std::string_view kind) {
  if (kind.empty() || kind.size() > 40) return false;
  for (char c : kind) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

EventFilter filter_of(const httplib::Request& http) {
  EventFilter filter;
  // "-" asks for Quelmo's own events, which name no switch.
  filter.switch_ip = http.get_param_value("switch");
  if (filter.switch_ip == "-") {
    filter.switch_ip.clear();
    filter.quelmo_only = true;
  }
  // The text the views below point into lives to the end of the function.
  const std::string kind_list = http.get_param_value("kind");
  // Splits the list at commas, so "syslog,trap" gives syslog and then trap. A trailing comma ends
  // the loop with nothing left. An empty kind, as in ",trap" or "syslog,,trap", fails is_kind_name
  // and answers 400.
  for (std::string_view kinds = kind_list; !kinds.empty();) {
    const std::size_t comma = std::min(kinds.find(','), kinds.size());
    const std::string_view kind = kinds.substr(0, comma);
    if (!is_kind_name(kind))
      throw HttpError(400, "kind must be event kinds such as syslog,trap separated by commas");
    filter.kinds.emplace_back(kind);
    // Skips past the comma, or to the end when the last kind had none, so each pass consumes text
    // and the loop ends.
    kinds.remove_prefix(std::min(comma + 1, kinds.size()));
  }
  if (const std::string severity = http.get_param_value("severity"); !severity.empty()) {
    const auto value = whole_number(severity);
    // Severity follows the syslog scale, so only 0 to 7 is taken; the store then keeps events at
    // this number or below.
    if (!value || *value < 0 || *value > 7)
      throw HttpError(400, "severity must be a number from 0 to 7");
    filter.max_severity = static_cast<int>(*value);
  }
  filter.text = http.get_param_value("q");
  // Both bounds share one parser and one message; an empty value leaves that bound unset.
  for (const char* name : {"since", "until"}) {
    const std::string text = http.get_param_value(name);
    if (text.empty()) continue;
    const auto ms = time_parameter_ms(text);
    if (!ms) {
      throw HttpError(400, std::string(name) +
                               " must be seconds since the epoch or a local time such as "
                               "2026-12-16T10:00:00");
    }
    (std::string_view(name) == "since" ? filter.since_ms : filter.until_ms) = ms;
  }
  if (const std::string limit = http.get_param_value("limit"); !limit.empty()) {
    const auto value = whole_number(limit);
    // These are the same bounds the store clamps to, but an out-of-range limit is refused here
    // rather than clamped.
    if (!value || *value < 1 || *value > static_cast<std::int64_t>(MAX_PAGE))
      throw HttpError(400, fmt::format("limit must be a number from 1 to {}", MAX_PAGE));
    filter.limit = static_cast<std::size_t>(*value);
  }
  if (const std::string cursor = http.get_param_value("cursor"); !cursor.empty()) {
    const auto value = whole_number(cursor);
    // A cursor is the id the previous page sent as "next"; the store then returns only events with
    // a smaller id.
    if (!value || *value <= 0) throw HttpError(400, "cursor must be the \"next\" of an answer");
    filter.before_id = *value;
  }
  return filter;
}

}  // namespace

// The id stays a number here, and the time is rebuilt from time_ms as local text.
nlohmann::json event_json(const Event& event) {
  return {{"id", event.id},     {"time", time_text_of(event.time_ms)}, {"switch", event.switch_ip},
          {"kind", event.kind}, {"severity", event.severity},          {"text", event.text},
          {"data", event.data}};
}

std::optional<std::int64_t> time_parameter_ms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Only digits and dots means seconds since the epoch: "1700000000.5" gives 1700000000500.
  // "1.2.3" stops parsing at the second dot and gives none.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The cap of 1e13 seconds keeps seconds * 1000 well inside int64 before the rounding.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds > 1e13)
      return std::nullopt;
    return static_cast<std::int64_t>(std::llround(seconds * 1000));
  }
  // YYYY-MM-DDTHH:MM[:SS[.fff]]
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  const std::string copy(text);
  // Reads year, month and day, one T or space (matched but not counted in the return value), then
  // hour and minute. %n stores how many characters were read, so the optional seconds are parsed
  // from there.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &used) != 5)
    return std::nullopt;
  std::string_view rest = text.substr(static_cast<std::size_t>(used));
  std::int64_t millis = 0;
  if (!rest.empty()) {
    // Seconds need a colon and two characters, as ":05" in "2026-12-16T10:00:05".
    if (rest.size() < 3 || rest[0] != ':') return std::nullopt;
    const auto whole = whole_number(rest.substr(1, 2));
    if (!whole) return std::nullopt;
    second = static_cast<int>(*whole);
    rest.remove_prefix(3);
    if (!rest.empty()) {
      // A fraction is a dot and 1 to 9 characters, and it is checked as a whole number before use.
      if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
      const auto fraction = whole_number(rest.substr(1));
      if (!fraction) return std::nullopt;
      // The first three digits are the milliseconds.
      std::string digits(rest.substr(1));
      // Pads or cuts the fraction to three digits: ".5" gives 500 ms and ".1234" gives 123.
      digits.resize(3, '0');
      millis = *whole_number(digits);
    }
  }
  // A second of 60 lets a leap second through, and mktime carries it into the next minute. Years
  // before 1970 are refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      year < 1970)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A value of -1 lets mktime decide whether daylight saving time applies to that local time.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  // mktime reports a time it cannot represent with -1.
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::int64_t{seconds} * 1000 + millis;
}

void register_event_history_routes(WebServer& web, const EventStore& store) {
  // The store is captured by reference, so it must outlive the registered route.
  web.get("/api/events/history", [&store](Request& request) {
    // filter_of runs outside the try, so its HttpError for a bad parameter goes to the WebServer.
    // The try turns only the store's EventQueryError (a search with no letters or digits) into a
    // 400.
    const EventFilter filter = filter_of(request.http());
    try {
      const EventPage page = store.query(filter);
      nlohmann::json events = nlohmann::json::array();
      for (const Event& event : page.events) events.push_back(event_json(event));
      request.send_json(
          {{"events", std::move(events)},
           {"next", page.next ? nlohmann::json(std::to_string(*page.next)) : nlohmann::json()}});
    } catch (const EventQueryError& e) {
      request.send_error(400, e.what());
    }
  });
}

}  // namespace quelmo::events
