/*
 * Builds the CSV export of switch records and escapes every field, so a spreadsheet neither runs a
 * device text as a formula nor splits a cell at commas or line breaks. switches_csv writes the
 * fixed header row, then one row per switch in the order given. Each field goes through csv_field,
 * which first prefixes "'" to formula-like text and then quotes the cell when it needs quoting.
 */
#include "alerting/csv_export.h"

#include <cctype>
#include <string_view>

#include "common/rounding.h"
#include "poller/inventory.h"
#include "poller/switch_data.h"

namespace quelmo {
namespace {

// The 19 headers must stay in the same order as the 19 fields of the row built in switches_csv.
constexpr const char* HEADERS[] = {"IP",
                                   "Hostname",
                                   "Location",
                                   "Contact",
                                   "Uptime",
                                   "CPU 1min%",
                                   "CPU 5min%",
                                   "Mem Used MB",
                                   "Mem Free MB",
                                   "Mem%",
                                   "Interfaces Total",
                                   "Interfaces Up",
                                   "Syslog Errors",
                                   "Active Alarms",
                                   "Poll Status",
                                   "Last Poll",
                                   "Model",
                                   "Serial",
                                   "Version"};

std::string number_text(const nlohmann::json& number) {
  // A float from bytes_to_mb goes through float_text; an integer is written as its plain digits.
  return number.is_number_float() ? float_text(number.get<double>()) : number.dump();
}

void append_row(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  // Rows end in CR LF on every platform, as the header promises.
  out += "\r\n";
}

// "-12", "+3.5": a number, which a spreadsheet reads as one and runs nothing.
bool is_plain_number(const std::string& text) {
  // This is called only on non-empty text, because looks_like_formula checks emptiness first.
  // Traces: "+3.5" passes the sign, one digit, the point and one digit, and ends at the size, so
  // it is true. "-.5" and "-3." fail for lack of digits, and "1e5" stops at "e".
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const std::size_t first_digit = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == first_digit) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t after_point = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == after_point) return false;
  }
  return i == text.size();
}

// Device texts (sysLocation, sysContact...) reach the file: one a
// spreadsheet would take for a formula is kept as text.
bool looks_like_formula(const std::string& text) {
  // "=SUM(A1)" and "-abc" get the prefix; "-12" stays a plain number.
  return !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos &&
         !is_plain_number(text);
}

}  // namespace

std::string csv_field(const std::string& text) {
  // The prefix is added before quoting, so "=a,b" is written as "'=a,b" inside double quotes.
  const std::string cell = looks_like_formula(text) ? "'" + text : text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string switches_csv(const std::vector<std::shared_ptr<const SwitchData>>& switches) {
  std::string out;
  append_row(out, std::vector<std::string>(std::begin(HEADERS), std::end(HEADERS)));
  for (const auto& sw : switches) {
    int up = 0;
    for (const auto& interface : sw->interfaces) up += interface.oper_status == "up";
    // A figure no MIB gave is an empty cell, not 0.
    const bool cpu = !sw->cpu_source.empty();
    const bool memory = !sw->mem_source.empty();
    append_row(out,
               {sw->ip, sw->hostname, sw->location, sw->contact, sw->uptime_str,
                cpu ? std::to_string(sw->cpu_1min) : "", cpu ? std::to_string(sw->cpu_5min) : "",
                memory ? number_text(bytes_to_mb(sw->mem_used)) : "",
                memory ? number_text(bytes_to_mb(sw->mem_free)) : "",
                memory ? float_text(sw->mem_pct) : "", std::to_string(sw->interfaces.size()),
                std::to_string(up), std::to_string(sw->error_count()),
                std::to_string(sw->active_alarm_count()), sw->poll_status, sw->last_poll,
                sw->hardware.model, sw->hardware.serial, sw->hardware.version});
  }
  return out;
}

}  // namespace quelmo
