/*
 * Builds the Prometheus exposition of the switch inventory. `switch_samples` turns one switch
 * record into seventeen strings of sample lines, one per family, in `Family` order.
 * `prometheus_parts` then interleaves a cached HELP/TYPE head for each family with every switch's
 * lines of that family, and ends with the inventory count and the process figures.
 * `prometheus_text` runs both steps and joins the parts.
 */
#include "poller/prometheus_text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

namespace quelmo {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
  // The value a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n.
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Looks the status name up in IF_STATUS_MAP; a name not found there yields 4.
int status_code(const std::string& name) {
  for (const auto& [code, text] : IF_STATUS_MAP)
    if (text == name) return static_cast<int>(code);
  return 4;  // unknown
}

struct FamilyHead {
  const char* name;
  const char* type;
  const char* help;
};

void append_head(std::string& out, const FamilyHead& family) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", family.name, family.help,
                 family.name, family.type);
}

// One sample line, with its labels unless there are none. Appended by hand:
// a scrape of 1,000 switches has a quarter of a million lines.
template <typename Value>
void append_sample(std::string& out, std::string_view name, std::string_view labels, Value value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  // std::to_chars writes integers exactly and doubles in their shortest round-trip form; 32
  // characters hold any 64-bit integer or such a double.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
  out += '\n';
}

// The families of switch and interface series, in the order of the
// exposition: SwitchSamples::family_lines is indexed by these.
enum Family : std::size_t {
  SWITCH_UP,
  POLL_DURATION,
  SWITCH_INFO,
  CPU_1MIN,
  CPU_5MIN,
  MEMORY_USED_PERCENT,
  MEMORY_USED_BYTES,
  MEMORY_FREE_BYTES,
  ACTIVE_ALARMS,
  SYSLOG_ERRORS,
  UPTIME,
  INTERFACE_INFO,
  ADMIN_STATUS,
  OPER_STATUS,
  SPEED,
  IN_OCTETS,
  OUT_OCTETS,
  FAMILY_COUNT
};
// Ties the enum to the array size declared in the header, so a family added without resizing
// SwitchSamples fails to compile.
static_assert(FAMILY_COUNT == SwitchSamples::FAMILIES);

constexpr FamilyHead SWITCH_FAMILIES[] = {
    {"quelmo_switch_up", "gauge", "1 when the last poll of the switch succeeded, else 0."},
    {"quelmo_switch_poll_duration_seconds", "gauge", "Duration of the last poll."},
    {"quelmo_switch_info", "gauge", "Identity of the switch as last polled (always 1)."},
    {"quelmo_switch_cpu_1min_percent", "gauge", "CPU load, one-minute average, percent."},
    {"quelmo_switch_cpu_5min_percent", "gauge", "CPU load, five-minute average, percent."},
    {"quelmo_switch_memory_used_percent", "gauge",
     "Memory in use (processor pool, or RAM), percent."},
    {"quelmo_switch_memory_used_bytes", "gauge", "Memory in use (processor pool, or RAM), bytes."},
    {"quelmo_switch_memory_free_bytes", "gauge", "Memory free (processor pool, or RAM), bytes."},
    {"quelmo_switch_active_alarms", "gauge", "Active environmental alarms."},
    {"quelmo_switch_syslog_errors", "gauge", "Syslog messages of severity Error or worse kept."},
    {"quelmo_switch_uptime_seconds", "gauge", "Time since the switch's agent started."},
    {"quelmo_interface_info", "gauge", "Name of the interface (always 1)."},
    {"quelmo_interface_admin_status", "gauge",
     "Administrative status (IF-MIB: 1 up, 2 down, 3 testing)."},
    {"quelmo_interface_oper_status", "gauge",
     "Operational status (IF-MIB: 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 notPresent, "
     "7 lowerLayerDown)."},
    {"quelmo_interface_speed_bits_per_second", "gauge", "Interface speed."},
    {"quelmo_interface_in_octets_total", "counter",
     "Octets received (ifHCInOctets, or ifInOctets where that is missing)."},
    {"quelmo_interface_out_octets_total", "counter",
     "Octets sent (ifHCOutOctets, or ifOutOctets where that is missing)."},
};
// The table is indexed by Family, so each head must sit at its enum position.
static_assert(std::size(SWITCH_FAMILIES) == FAMILY_COUNT);

struct SwitchGauge {
  Family family;
  double (*value)(const SwitchData&);
  // Whether the switch has the figure at all; null for every switch.
  bool (*measured)(const SwitchData&) = nullptr;
};

bool has_cpu(const SwitchData& s) { return !s.cpu_source.empty(); }
bool has_memory(const SwitchData& s) { return !s.mem_source.empty(); }

// A figure no MIB answered for is left out rather than shown as 0.
const SwitchGauge SWITCH_GAUGES[] = {
    {CPU_1MIN, [](const SwitchData& s) { return static_cast<double>(s.cpu_1min); }, has_cpu},
    {CPU_5MIN, [](const SwitchData& s) { return static_cast<double>(s.cpu_5min); }, has_cpu},
    {MEMORY_USED_PERCENT, [](const SwitchData& s) { return s.mem_pct; }, has_memory},
    {MEMORY_USED_BYTES, [](const SwitchData& s) { return static_cast<double>(s.mem_used); },
     has_memory},
    {MEMORY_FREE_BYTES, [](const SwitchData& s) { return static_cast<double>(s.mem_free); },
     has_memory},
    {ACTIVE_ALARMS,
     [](const SwitchData& s) { return static_cast<double>(s.active_alarm_count()); }},
    {SYSLOG_ERRORS, [](const SwitchData& s) { return static_cast<double>(s.error_count()); }},
    {UPTIME, [](const SwitchData& s) { return static_cast<double>(s.uptime_ticks) / 100; }},
};

}  // namespace

// A record with status "unknown" yields no lines. Any other status emits switch_up (1 only for
// "ok") and, when known, the poll duration converted from milliseconds to seconds; a failed poll
// stops there. A successful one adds the info series, each gauge whose `measured` test passes or
// is absent, and the interface series.
SwitchSamples switch_samples(const SwitchData& sw) {
  SwitchSamples samples;
  if (sw.poll_status == "unknown") return samples;
  auto& lines = samples.family_lines;
  // Each sample goes into its family's own string, so the lines come out in exposition order
  // whatever order they are produced in here.
  const auto sample = [&lines](Family family, std::string_view labels, auto value) {
    append_sample(lines[family], SWITCH_FAMILIES[family].name, labels, value);
  };
  const std::string ip = fmt::format("ip=\"{}\"", label(sw.ip));
  const bool up = sw.poll_status == "ok";
  sample(SWITCH_UP, ip, up ? 1 : 0);
  if (sw.poll_ms) sample(POLL_DURATION, ip, *sw.poll_ms / 1000);
  if (!up) return samples;

  sample(
      SWITCH_INFO,
      fmt::format("{},hostname=\"{}\",location=\"{}\"", ip, label(sw.hostname), label(sw.location)),
      1);
  for (const auto& gauge : SWITCH_GAUGES)
    if (gauge.measured == nullptr || gauge.measured(sw)) sample(gauge.family, ip, gauge.value(sw));

  // Interface series are labelled with ip and ifindex. The name is a label
  // of quelmo_interface_info only, so a renamed port keeps its series.
  for (const InterfaceInfo& info : sw.interfaces) {
    const std::string labels = ip + ",ifindex=\"" + std::to_string(info.index) + "\"";
    sample(INTERFACE_INFO, labels + ",ifname=\"" + label(info.description) + "\"", 1);
    sample(ADMIN_STATUS, labels, static_cast<double>(status_code(info.admin_status)));
    sample(OPER_STATUS, labels, static_cast<double>(status_code(info.oper_status)));
    // Speed is held in Mbit/s; e.g. 1000 becomes 1e9 bits per second.
    sample(SPEED, labels, info.speed_mbps * 1e6);
    // Octet counters as read (64-bit values stay exact as integers).
    if (info.in_octets) sample(IN_OCTETS, labels, *info.in_octets);
    if (info.out_octets) sample(OUT_OCTETS, labels, *info.out_octets);
  }
  return samples;
}

// The reserve covers one head per family, at most one part per switch per family, and the tail:
// FAMILY_COUNT * (n + 1) + 1. A switch with no lines for a family adds nothing there, so a family
// may consist of its head alone.
std::vector<std::shared_ptr<const std::string>> prometheus_parts(
    const std::vector<std::shared_ptr<const SwitchSamples>>& switches,
    const ProcessFigures& process) {
  // The heads never change: made once for every scrape.
  static const auto heads = [] {
    std::vector<std::shared_ptr<const std::string>> made;
    for (const FamilyHead& family : SWITCH_FAMILIES) {
      std::string head;
      append_head(head, family);
      made.push_back(std::make_shared<const std::string>(std::move(head)));
    }
    return made;
  }();
  std::vector<std::shared_ptr<const std::string>> parts;
  parts.reserve(FAMILY_COUNT * (switches.size() + 1) + 1);
  for (std::size_t family = 0; family < FAMILY_COUNT; ++family) {
    parts.push_back(heads[family]);
    for (const auto& samples : switches) {
      const std::string& lines = samples->family_lines[family];
      // A part that shares the ownership of the whole samples.
      if (!lines.empty()) parts.emplace_back(samples, &lines);
    }
  }
  // The tail holds the three unlabelled families, each with its head and one sample.
  std::string tail;
  append_head(tail, {"quelmo_switches", "gauge", "Switches in the inventory."});
  append_sample(tail, "quelmo_switches", "", switches.size());
  append_head(tail, {"quelmo_poll_cycle_duration_seconds", "gauge",
                     "Duration of the last whole poll cycle (0 before the first ends)."});
  append_sample(tail, "quelmo_poll_cycle_duration_seconds", "", process.last_cycle_seconds);
  append_head(tail,
              {"quelmo_process_resident_memory_bytes", "gauge", "Resident memory of the process."});
  append_sample(tail, "quelmo_process_resident_memory_bytes", "", process.resident_bytes);
  parts.push_back(std::make_shared<const std::string>(std::move(tail)));
  return parts;
}

std::string prometheus_text(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                            const ProcessFigures& process) {
  std::vector<std::shared_ptr<const SwitchSamples>> samples;
  samples.reserve(switches.size());
  for (const auto& sw : switches)
    samples.push_back(std::make_shared<const SwitchSamples>(switch_samples(*sw)));
  const auto parts = prometheus_parts(samples, process);
  // The part sizes are summed first, so the result is allocated once before joining.
  std::size_t size = 0;
  for (const auto& part : parts) size += part->size();
  std::string text;
  text.reserve(size);
  for (const auto& part : parts) text += *part;
  return text;
}

// /proc/self/statm gives sizes in pages, total first and resident second. The resident count times
// the page size gives bytes; an unreadable file gives 0.
double resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return static_cast<double>(resident_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quelmo
