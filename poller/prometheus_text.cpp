#include "poller/prometheus_text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace quelmo {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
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

int status_code(const std::string& name) {
  for (const auto& [code, text] : IF_STATUS_MAP)
    if (text == name) return static_cast<int>(code);
  return 4;  // unknown
}

class Exposition {
 public:
  explicit Exposition(std::size_t expected_bytes) { out_.reserve(expected_bytes); }

  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  // Appended by hand: a scrape of 1,000 switches has a quarter of a million
  // lines.
  template <typename Value>
  void sample(std::string_view name, std::string_view labels, Value value) {
    out_ += name;
    out_ += '{';
    out_ += labels;
    out_ += "} ";
    number(value);
    out_ += '\n';
  }
  template <typename Value>
  void sample(std::string_view name, Value value) {
    out_ += name;
    out_ += ' ';
    number(value);
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  template <typename Value>
  void number(Value value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string out_;
};

}  // namespace

std::string prometheus_text(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                            const ProcessFigures& process) {
  std::vector<const SwitchData*> polled, good;
  std::size_t interface_count = 0;
  for (const auto& sw : switches) {
    if (sw->poll_status == "unknown") continue;
    polled.push_back(sw.get());
    if (sw->poll_status == "ok") {
      good.push_back(sw.get());
      interface_count += sw->interfaces.size();
    }
  }
  std::vector<std::string> switch_labels;  // by position in `good`
  for (const SwitchData* sw : good)
    switch_labels.push_back(fmt::format("ip=\"{}\"", label(sw->ip)));

  Exposition out(4096 + polled.size() * 600 + interface_count * 700);
  out.family("quelmo_switch_up", "gauge", "1 when the last poll of the switch succeeded, else 0.");
  for (const SwitchData* sw : polled)
    out.sample("quelmo_switch_up", fmt::format("ip=\"{}\"", label(sw->ip)),
               sw->poll_status == "ok" ? 1 : 0);
  out.family("quelmo_switch_poll_duration_seconds", "gauge", "Duration of the last poll.");
  for (const SwitchData* sw : polled)
    if (sw->poll_ms)
      out.sample("quelmo_switch_poll_duration_seconds", fmt::format("ip=\"{}\"", label(sw->ip)),
                 *sw->poll_ms / 1000);

  out.family("quelmo_switch_info", "gauge", "Identity of the switch as last polled (always 1).");
  for (std::size_t i = 0; i < good.size(); ++i)
    out.sample("quelmo_switch_info",
               fmt::format("{},hostname=\"{}\",location=\"{}\"", switch_labels[i],
                           label(good[i]->hostname), label(good[i]->location)),
               1);
  struct SwitchGauge {
    const char* name;
    const char* help;
    double (*value)(const SwitchData&);
    // Whether the switch has the figure at all; null for every switch.
    bool (*measured)(const SwitchData&) = nullptr;
  };
  // A figure no MIB answered for is left out rather than shown as 0.
  const auto has_cpu = [](const SwitchData& s) { return !s.cpu_source.empty(); };
  const auto has_memory = [](const SwitchData& s) { return !s.mem_source.empty(); };
  const SwitchGauge gauges[] = {
      {"quelmo_switch_cpu_1min_percent", "CPU load, one-minute average, percent.",
       [](const SwitchData& s) { return static_cast<double>(s.cpu_1min); }, has_cpu},
      {"quelmo_switch_cpu_5min_percent", "CPU load, five-minute average, percent.",
       [](const SwitchData& s) { return static_cast<double>(s.cpu_5min); }, has_cpu},
      {"quelmo_switch_memory_used_percent", "Memory in use (processor pool, or RAM), percent.",
       [](const SwitchData& s) { return s.mem_pct; }, has_memory},
      {"quelmo_switch_memory_used_bytes", "Memory in use (processor pool, or RAM), bytes.",
       [](const SwitchData& s) { return static_cast<double>(s.mem_used); }, has_memory},
      {"quelmo_switch_memory_free_bytes", "Memory free (processor pool, or RAM), bytes.",
       [](const SwitchData& s) { return static_cast<double>(s.mem_free); }, has_memory},
      {"quelmo_switch_active_alarms", "Active environmental alarms.",
       [](const SwitchData& s) { return static_cast<double>(s.active_alarm_count()); }},
      {"quelmo_switch_syslog_errors", "Syslog messages of severity Error or worse kept.",
       [](const SwitchData& s) { return static_cast<double>(s.error_count()); }},
      {"quelmo_switch_uptime_seconds", "Time since the switch's agent started.",
       [](const SwitchData& s) { return static_cast<double>(s.uptime_ticks) / 100; }},
  };
  for (const auto& gauge : gauges) {
    out.family(gauge.name, "gauge", gauge.help);
    for (std::size_t i = 0; i < good.size(); ++i)
      if (gauge.measured == nullptr || gauge.measured(*good[i]))
        out.sample(gauge.name, switch_labels[i], gauge.value(*good[i]));
  }

  // Interface labels, made once: ip and ifindex. The name is a label of
  // quelmo_interface_info only, so a renamed port keeps its series.
  std::vector<std::vector<std::string>> interface_labels(good.size());
  out.family("quelmo_interface_info", "gauge", "Name of the interface (always 1).");
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const InterfaceInfo& info : good[i]->interfaces) {
      interface_labels[i].push_back(switch_labels[i] + ",ifindex=\"" + std::to_string(info.index) +
                                    "\"");
      out.sample("quelmo_interface_info",
                 interface_labels[i].back() + ",ifname=\"" + label(info.description) + "\"", 1);
    }
  }
  struct InterfaceSeries {
    const char* name;
    const char* type;
    const char* help;
    double (*value)(const InterfaceInfo&);
  };
  const InterfaceSeries series[] = {
      {"quelmo_interface_admin_status", "gauge",
       "Administrative status (IF-MIB: 1 up, 2 down, 3 testing).",
       [](const InterfaceInfo& i) { return static_cast<double>(status_code(i.admin_status)); }},
      {"quelmo_interface_oper_status", "gauge",
       "Operational status (IF-MIB: 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 notPresent, "
       "7 lowerLayerDown).",
       [](const InterfaceInfo& i) { return static_cast<double>(status_code(i.oper_status)); }},
      {"quelmo_interface_speed_bits_per_second", "gauge", "Interface speed.",
       [](const InterfaceInfo& i) { return i.speed_mbps * 1e6; }},
  };
  for (const auto& s : series) {
    out.family(s.name, s.type, s.help);
    for (std::size_t i = 0; i < good.size(); ++i) {
      const auto& interfaces = good[i]->interfaces;
      for (std::size_t n = 0; n < interfaces.size(); ++n)
        out.sample(s.name, interface_labels[i][n], s.value(interfaces[n]));
    }
  }
  // Octet counters as read (64-bit values stay exact as integers).
  for (const bool inbound : {true, false}) {
    const char* name =
        inbound ? "quelmo_interface_in_octets_total" : "quelmo_interface_out_octets_total";
    out.family(name, "counter",
               inbound ? "Octets received (ifHCInOctets, or ifInOctets where that is missing)."
                       : "Octets sent (ifHCOutOctets, or ifOutOctets where that is missing).");
    for (std::size_t i = 0; i < good.size(); ++i) {
      const auto& interfaces = good[i]->interfaces;
      for (std::size_t n = 0; n < interfaces.size(); ++n) {
        const auto& octets = inbound ? interfaces[n].in_octets : interfaces[n].out_octets;
        if (octets) out.sample(name, interface_labels[i][n], *octets);
      }
    }
  }

  out.family("quelmo_switches", "gauge", "Switches in the inventory.");
  out.sample("quelmo_switches", switches.size());
  out.family("quelmo_poll_cycle_duration_seconds", "gauge",
             "Duration of the last whole poll cycle (0 before the first ends).");
  out.sample("quelmo_poll_cycle_duration_seconds", process.last_cycle_seconds);
  out.family("quelmo_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  out.sample("quelmo_process_resident_memory_bytes", process.resident_bytes);
  return out.take();
}

double resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return static_cast<double>(resident_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace quelmo
