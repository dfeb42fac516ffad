#include "receivers/syslog_message.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/utf8_text.h"

namespace quelmo {
namespace {

using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' '; }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// `count` digits at `text[at]` as a number, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The next space-separated token of `text` from `at`; `at` moves past it
// and one space.
std::string_view next_token(std::string_view text, std::size_t& at) {
  const std::size_t end = std::min(text.find(' ', at), text.size());
  const std::string_view token = text.substr(at, end - at);
  at = std::min(end + 1, text.size());
  return token;
}

// `raw` as a field: valid UTF-8, tab, CR and LF as spaces, other control
// characters (C0, DEL, C1) left out, trimmed, at most `max_bytes` bytes cut
// at a character boundary.
std::string clean(std::string_view raw, std::size_t max_bytes) {
  // Each byte becomes at most three (U+FFFD), so this much input suffices.
  const std::string valid = utf8::with_replacements(raw.substr(0, max_bytes + 3));
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte == '\t' || byte == '\r' || byte == '\n') {
      out += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      continue;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;  // a C1 control character, U+0080 to U+009F
    } else {
      out += valid[i];
    }
  }
  const std::string_view trimmed = trim_spaces(out);
  std::size_t size = std::min(trimmed.size(), max_bytes);
  while (size > 0 && size < trimmed.size() &&
         (static_cast<unsigned char>(trimmed[size]) & 0xC0) == 0x80) {
    --size;
  }
  return std::string(trim_spaces(trimmed.substr(0, size)));
}

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::chrono::microseconds fraction{0};

  // Years a clock's nanoseconds hold (1678 to 2262), with room for an offset.
  bool valid() const {
    if (year < 1900 || year > 2200) return false;
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    return date.ok() && hour <= 23 && minute <= 59 && second <= 60;
  }

  TimePoint as_utc() const {
    const std::chrono::sys_days date{std::chrono::year_month_day{
        std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day))}};
    return TimePoint(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + fraction;
  }

  // Read as the server's local time; none where the zone's rules give none.
  std::optional<TimePoint> as_local() const {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&fields);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return system_clock::from_time_t(seconds) + fraction;
  }
};

// The year and UTC offset of the server's zone at `t`.
std::pair<int, std::chrono::seconds> local_year_and_offset(TimePoint t) {
  const std::time_t seconds = system_clock::to_time_t(t);
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return {fields.tm_year + 1900, std::chrono::seconds(fields.tm_gmtoff)};
}

int local_year(TimePoint t) { return local_year_and_offset(t).first; }

// A month-day time of the server's zone: the year that puts it nearest to
// `received` (a message from 31 December that arrives on 1 January is from
// the year before). The year is chosen with the arrival's UTC offset, which
// a daylight-saving change moves by an hour at most, and the time then read
// with its own: one reading of the zone's rules instead of three.
std::optional<TimePoint> nearest_local(CivilTime civil, TimePoint received) {
  const auto [year, offset] = local_year_and_offset(received);
  std::optional<int> best_year;
  TimePoint best{};
  for (const int candidate : {year - 1, year, year + 1}) {
    civil.year = candidate;
    if (!civil.valid()) continue;
    const TimePoint t = civil.as_utc() - offset;
    if (!best_year || std::chrono::abs(t - received) < std::chrono::abs(best - received)) {
      best_year = candidate;
      best = t;
    }
  }
  if (!best_year) return std::nullopt;
  civil.year = *best_year;
  return civil.as_local();
}

// "Mmm" as 1 to 12, or 0.
int month_of(std::string_view text) {
  for (std::size_t i = 0; i < MONTHS.size(); ++i) {
    if (text == MONTHS[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// "Mmm dd hh:mm:ss" (day padded with a space or a zero, or one digit) at
// the start of `text`: its length and its parts, or none.
std::optional<std::pair<std::size_t, CivilTime>> month_day_time(std::string_view text,
                                                                bool year_allowed) {
  CivilTime civil;
  if (text.size() < 14 || text[3] != ' ') return std::nullopt;
  civil.month = month_of(text.substr(0, 3));
  if (civil.month == 0) return std::nullopt;
  std::size_t at = 4;
  if (text[at] == ' ') ++at;
  if (is_digit(text[at]) && at + 1 < text.size() && is_digit(text[at + 1])) {
    civil.day = digits_at(text, at, 2);
    at += 2;
  } else if (is_digit(text[at])) {
    civil.day = text[at] - '0';
    at += 1;
  } else {
    return std::nullopt;
  }
  if (at >= text.size() || text[at] != ' ') return std::nullopt;
  ++at;
  // Cisco's "service timestamps log datetime year" puts the year here.
  if (year_allowed && digits_at(text, at, 4) >= 0 && at + 4 < text.size() && text[at + 4] == ' ') {
    civil.year = digits_at(text, at, 4);
    at += 5;
  }
  civil.hour = digits_at(text, at, 2);
  civil.minute = digits_at(text, at + 3, 2);
  civil.second = digits_at(text, at + 6, 2);
  if (civil.hour < 0 || civil.minute < 0 || civil.second < 0 || text[at + 2] != ':' ||
      text[at + 5] != ':') {
    return std::nullopt;
  }
  return std::pair{at + 8, civil};
}

// Fractional seconds ".d" to ".dddddd" (more digits are read and dropped).
std::size_t read_fraction(std::string_view text, std::size_t at, CivilTime& civil) {
  if (at >= text.size() || text[at] != '.') return at;
  std::size_t end = at + 1;
  long micros = 0;
  int used = 0;
  while (end < text.size() && is_digit(text[end])) {
    if (used < 6) micros = micros * 10 + (text[end] - '0'), ++used;
    ++end;
  }
  if (end == at + 1) return at;
  for (; used < 6; ++used) micros *= 10;
  civil.fraction = std::chrono::microseconds(micros);
  return end;
}

// RFC 5424 TIMESTAMP: "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)".
std::optional<TimePoint> rfc5424_time(std::string_view text) {
  CivilTime civil;
  civil.year = digits_at(text, 0, 4);
  civil.month = digits_at(text, 5, 2);
  civil.day = digits_at(text, 8, 2);
  civil.hour = digits_at(text, 11, 2);
  civil.minute = digits_at(text, 14, 2);
  civil.second = digits_at(text, 17, 2);
  if (civil.year < 0 || civil.month < 0 || civil.day < 0 || civil.hour < 0 || civil.minute < 0 ||
      civil.second < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
      !civil.valid()) {
    return std::nullopt;
  }
  const std::size_t at = read_fraction(text, 19, civil);
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return civil.as_utc();
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  const int hours = digits_at(zone, 1, 2), minutes = digits_at(zone, 4, 2);
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  const auto offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  return zone[0] == '+' ? civil.as_utc() - offset : civil.as_utc() + offset;
}

// Cisco's uptime stamps: "00:12:34" (with ".mmm"), "1d02h", "2w3d", "1y2w".
bool is_uptime(std::string_view text) {
  if (text.size() >= 8 && digits_at(text, 0, 2) >= 0 && text[2] == ':' && text[5] == ':' &&
      digits_at(text, 3, 2) >= 0 && digits_at(text, 6, 2) >= 0) {
    CivilTime unused;
    return read_fraction(text, 8, unused) == text.size();
  }
  if (text.empty() || text.size() > 12) return false;
  bool seen_unit = false, digit_before = false;
  for (const char c : text) {
    if (is_digit(c)) {
      digit_before = true;
    } else if ((c == 'y' || c == 'w' || c == 'd' || c == 'h') && digit_before) {
      seen_unit = true, digit_before = false;
    } else {
      return false;
    }
  }
  return seen_unit && !digit_before;
}

// A Cisco time stamp such as "*Mar  1 00:00:45.123 UTC", ".Jan 18 2024
// 10:15:34", "00:12:34" or "1d02h", with the time it names where it names
// one. None when `text` is not one.
struct CiscoTime {
  bool synchronized = true;
  std::optional<TimePoint> time;
};
std::optional<CiscoTime> cisco_time(std::string_view text, TimePoint received) {
  CiscoTime result;
  if (!text.empty() && (text[0] == '*' || text[0] == '.')) {
    result.synchronized = false;
    text.remove_prefix(1);
  }
  if (is_uptime(text)) return result;
  auto parsed = month_day_time(text, true);
  if (!parsed) return std::nullopt;
  auto [at, civil] = *parsed;
  at = read_fraction(text, at, civil);
  const std::string_view zone = trim_spaces(text.substr(at));
  if (at < text.size() && text[at] != ' ') return std::nullopt;
  for (const char c : zone) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (zone.size() > 6) return std::nullopt;
  if (zone.empty()) {
    result.time = civil.year > 0 ? (civil.valid() ? civil.as_local() : std::nullopt)
                                 : nearest_local(civil, received);
  } else if (zone == "UTC" || zone == "GMT") {
    // Without a year, the UTC reading needs one too: the nearest local year
    // is within a day of the nearest UTC one.
    if (civil.year == 0) civil.year = local_year(received);
    if (civil.valid()) result.time = civil.as_utc();
  }
  // Any other zone name has an offset we cannot know: the text only.
  return result;
}

// "%FACILITY-SEVERITY-MNEMONIC" (facility may itself hold dashes, as in
// "%SYS-SP-3-LOGGER_DROPPED"): its parts, or none.
struct CiscoCode {
  std::string_view facility;
  int severity = -1;
  std::string_view mnemonic;
};
std::optional<CiscoCode> cisco_code(std::string_view token) {
  // Cisco's codes are short; a long run of letters is text, not a code.
  if (token.size() < 6 || token.size() > 100 || token[0] != '%') return std::nullopt;
  token.remove_prefix(1);
  for (const char c : token) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return std::nullopt;
  }
  // The severity is the last single digit between two dashes.
  for (std::size_t dash = token.rfind('-'); dash != std::string_view::npos && dash >= 2;
       dash = token.rfind('-', dash - 1)) {
    if (token[dash - 2] == '-' && token[dash - 1] >= '0' && token[dash - 1] <= '7') {
      CiscoCode code{token.substr(0, dash - 2), token[dash - 1] - '0', token.substr(dash + 1)};
      if (code.facility.empty() || code.mnemonic.empty()) return std::nullopt;
      return code;
    }
    if (dash < 2) break;
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Cisco's layout in `body`: "[seq: ][seq: ][origin: ][*time: ]%CODE: text".
// Fills `message` and returns true when `body` has it.
bool read_cisco(std::string_view body, TimePoint received, SyslogMessage& message) {
  // The code follows the prefix; the prefix is short, so look only near the start.
  constexpr std::size_t PREFIX_LIMIT = 160;
  for (std::size_t percent = body.find('%');
       percent != std::string_view::npos && percent <= PREFIX_LIMIT;
       percent = body.find('%', percent + 1)) {
    if (percent > 0 && body[percent - 1] != ' ') continue;
    const std::size_t colon = body.find(':', percent);
    if (colon == std::string_view::npos) continue;
    const auto code = cisco_code(body.substr(percent, colon - percent));
    if (!code) continue;
    if (colon + 1 < body.size() && body[colon + 1] != ' ') continue;

    // Every piece of the prefix must be a number, a time stamp or one name.
    std::string_view prefix = trim_spaces(body.substr(0, percent));
    if (!prefix.empty()) {
      if (prefix.back() != ':') continue;
      prefix.remove_suffix(1);
    }
    std::vector<std::string_view> pieces;
    while (!prefix.empty()) {
      const std::size_t split = prefix.find(": ");
      pieces.push_back(trim_spaces(prefix.substr(0, split)));
      prefix = split == std::string_view::npos ? std::string_view{} : prefix.substr(split + 2);
    }
    std::optional<std::uint64_t> sequence;
    std::optional<std::pair<std::string_view, CiscoTime>> stamp;
    std::string_view origin;
    bool fits = true;
    for (const std::string_view piece : pieces) {
      if (all_digits(piece) && !stamp) {
        sequence = std::strtoull(std::string(piece).c_str(), nullptr, 10);
      } else if (const auto time = cisco_time(piece, received); time && !stamp) {
        stamp = {piece, *time};
      } else if (origin.empty() && !stamp && !piece.empty() &&
                 piece.find(' ') == std::string_view::npos) {
        origin = piece;
      } else {
        fits = false;
        break;
      }
    }
    if (!fits) continue;

    message.cisco = true;
    message.sequence = sequence;
    if (stamp) {
      message.timestamp_text = clean(stamp->first, SyslogMessage::MAX_FIELD_BYTES);
      message.timestamp = stamp->second.time;
      message.clock_synchronized = stamp->second.synchronized;
    }
    if (!origin.empty()) {
      if (message.host.empty()) {
        message.host = clean(origin, SyslogMessage::MAX_FIELD_BYTES);
      } else if (message.app.empty()) {
        message.app = clean(origin, SyslogMessage::MAX_FIELD_BYTES);
      }
    }
    message.cisco_facility = std::string(code->facility);
    message.cisco_severity = code->severity;
    message.mnemonic = std::string(code->mnemonic);
    message.text =
        clean(body.substr(std::min(colon + 1, body.size())), SyslogMessage::MAX_TEXT_BYTES);
    return true;
  }
  return false;
}

// "<PRI>" at the start: its value (0 to 191) and length.
std::optional<std::pair<int, std::size_t>> read_pri(std::string_view datagram) {
  if (datagram.size() < 3 || datagram[0] != '<') return std::nullopt;
  int value = 0;
  std::size_t at = 1;
  for (; at < datagram.size() && at <= 3 && is_digit(datagram[at]); ++at) {
    value = value * 10 + (datagram[at] - '0');
  }
  if (at == 1 || at >= datagram.size() || datagram[at] != '>' || value > 191) return std::nullopt;
  return std::pair{value, at + 1};
}

// An RFC 3164 tag at the start of `text`: "name:" or "name[pid]:" followed
// by a space or the end. The name, the pid and the text after it.
bool read_tag(std::string_view text, SyslogMessage& message) {
  std::size_t at = 0;
  while (at < text.size() && at <= 48 &&
         (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' ||
          text[at] == '-' || text[at] == '.' || text[at] == '/')) {
    ++at;
  }
  if (at == 0 || at > 48 || at >= text.size()) return false;
  const std::string_view name = text.substr(0, at);
  std::string_view pid;
  if (text[at] == '[') {
    const std::size_t close = text.find(']', at);
    if (close == std::string_view::npos || close - at > 129) return false;
    pid = text.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  if (at >= text.size() || text[at] != ':' || (at + 1 < text.size() && text[at + 1] != ' ')) {
    return false;
  }
  message.app = clean(name, SyslogMessage::MAX_FIELD_BYTES);
  message.procid = clean(pid, SyslogMessage::MAX_FIELD_BYTES);
  message.text = clean(text.substr(at + 1), SyslogMessage::MAX_TEXT_BYTES);
  return true;
}

void read_rfc3164(std::string_view rest, TimePoint received, SyslogMessage& message) {
  message.format = SyslogFormat::rfc3164;
  std::string_view body = rest;
  bool has_header = false;
  if (const auto stamp = month_day_time(rest, false);
      stamp && stamp->first < rest.size() && rest[stamp->first] == ' ') {
    has_header = true;
    message.timestamp_text = std::string(rest.substr(0, stamp->first));
    message.timestamp = nearest_local(stamp->second, received);
    body = rest.substr(stamp->first + 1);
    // A host name is one token that is not itself a tag ("tag:" or "tag[pid]:").
    std::size_t at = 0;
    const std::string_view first = next_token(body, at);
    const bool is_tag = first.ends_with(':') || first.find('[') != std::string_view::npos;
    if (!first.empty() && !is_tag) {
      message.host = clean(first, SyslogMessage::MAX_FIELD_BYTES);
      body = body.substr(at);
    }
  }
  if (read_cisco(body, received, message)) return;
  if (has_header && read_tag(body, message)) return;
  message.text = clean(body, SyslogMessage::MAX_TEXT_BYTES);
}

// RFC 5424 SD: "-" or "[id param="value" ...]..." with \" \\ \] escapes in
// values. The length of the SD, or none when it is not well formed.
std::optional<std::size_t> structured_data_length(std::string_view text) {
  if (text.starts_with('-')) return 1;
  std::size_t at = 0;
  while (at < text.size() && text[at] == '[') {
    bool quoted = false;
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      if (quoted && c == '\\') {
        ++at;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ']') {
        break;
      }
    }
    if (at >= text.size()) return std::nullopt;
    ++at;
  }
  return at == 0 ? std::nullopt : std::optional<std::size_t>(at);
}

// Reads the header and SD of an RFC 5424 datagram into `message`; its MSG,
// or none when `rest` is not of this layout (`message` is then untouched).
std::optional<std::string_view> read_rfc5424(std::string_view rest, SyslogMessage& message) {
  // VERSION was checked; then TIMESTAMP HOSTNAME APP-NAME PROCID MSGID.
  std::size_t at = 2;
  std::array<std::string_view, 5> fields;
  for (auto& field : fields) {
    if (at >= rest.size()) return std::nullopt;
    field = next_token(rest, at);
    if (field.empty()) return std::nullopt;
  }
  const auto sd_length = structured_data_length(rest.substr(std::min(at, rest.size())));
  if (!sd_length) return std::nullopt;
  const std::string_view sd = rest.substr(at, *sd_length);
  std::string_view msg = rest.substr(at + *sd_length);
  if (!msg.empty() && msg[0] != ' ') return std::nullopt;
  if (!msg.empty()) msg.remove_prefix(1);
  if (msg.starts_with(BOM)) msg.remove_prefix(BOM.size());

  const auto value = [](std::string_view field) {
    return field == "-" ? std::string_view{} : field;
  };
  message.format = SyslogFormat::rfc5424;
  message.timestamp_text = clean(value(fields[0]), SyslogMessage::MAX_FIELD_BYTES);
  message.timestamp = rfc5424_time(fields[0]);
  message.host = clean(value(fields[1]), SyslogMessage::MAX_FIELD_BYTES);
  message.app = clean(value(fields[2]), SyslogMessage::MAX_FIELD_BYTES);
  message.procid = clean(value(fields[3]), SyslogMessage::MAX_FIELD_BYTES);
  message.msgid = clean(value(fields[4]), SyslogMessage::MAX_FIELD_BYTES);
  message.structured_data = clean(value(sd), SyslogMessage::MAX_STRUCTURED_DATA_BYTES);
  return msg;
}

}  // namespace

SyslogMessage parse_syslog(std::string_view datagram, TimePoint received) {
  SyslogMessage message;
  const auto pri = read_pri(datagram);
  if (!pri) {
    if (!read_cisco(datagram, received, message)) {
      message.text = clean(datagram, SyslogMessage::MAX_TEXT_BYTES);
    } else {
      message.severity = message.cisco_severity;
    }
    return message;
  }
  message.has_pri = true;
  message.facility = pri->first / 8;
  message.severity = pri->first % 8;
  const std::string_view rest = datagram.substr(pri->second);

  if (const auto msg = rest.starts_with("1 ") ? read_rfc5424(rest, message) : std::nullopt) {
    // Cisco's layout may be the MSG of an RFC 5424 datagram too.
    if (!read_cisco(*msg, received, message))
      message.text = clean(*msg, SyslogMessage::MAX_TEXT_BYTES);
    return message;
  }
  read_rfc3164(rest, received, message);
  return message;
}

}  // namespace quelmo
