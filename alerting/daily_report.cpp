/*
 * Builds and sends the daily health e-mail and schedules it for 08:00 local time.
 * build_daily_report turns switch records and active alerts into a subject, an HTML body and a
 * plain-text body. send_daily_report loads the settings from the file, builds the report stamped
 * with the current local time and hands it to send_email. DailyReportScheduler runs one thread
 * that waits until next_report_time, sends, logs any exception and loops. start and stop share
 * mutex_ and stopping_, and stop wakes the waiting thread through wake_.
 */
#include "alerting/daily_report.h"

#include <fmt/format.h>

#include <ctime>

#include "alerting/alert_files.h"
#include "alerting/alert_manager.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "poller/switch_data.h"
#include "poller/switch_monitor.h"

namespace quelmo {
namespace {

auto logger() {
  // A function-local static, so the logger is looked up once, on first use.
  static auto instance = log::get("alerting.report");
  return instance;
}

// "37%", or a dash when no MIB gave the switch's CPU load.
std::string cpu_text(const SwitchData& sw) {
  // The report shows the 5-minute load, not the 1-minute one.
  return sw.cpu_source.empty() ? "\u2014" : std::to_string(sw.cpu_5min) + "%";
}

const char* status_colour(const std::string& status) {
  if (status == "ok") return "#00c853";
  if (status == "warning") return "#ffd740";
  // Any other status, critical or unknown, shows in red.
  return "#ff5252";
}

std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = utf8::length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

std::string member_text(const nlohmann::ordered_json& alert, const char* name) {
  auto found = alert.find(name);
  if (found == alert.end() || found->is_null()) return "\u2014";
  // A non-string value is written as its JSON text, so the number 5 gives "5".
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace

TimePoint next_report_time(TimePoint now) {
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  tm.tm_hour = 8;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // tm_isdst -1 lets mktime decide whether daylight saving applies at 08:00 on that day.
  tm.tm_isdst = -1;
  // mktime normalizes the struct it is given, so a copy is used and tm stays ready for the
  // next-day case.
  std::tm today = tm;
  TimePoint target = std::chrono::system_clock::from_time_t(std::mktime(&today));
  // At exactly 08:00:00 the next report is tomorrow's. A day past the month's end, such as the
  // 32nd, is normalized by mktime into the next month.
  if (now >= target) {
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    target = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  return target;
}

DailyReport build_daily_report(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                               const std::vector<nlohmann::ordered_json>& alerts,
                               const std::string& now_text) {
  // A status other than ok, warning or critical is counted in none, so the three tiles can sum to
  // less than the number of switches.
  int ok = 0, warning = 0, critical = 0;
  for (const auto& sw : switches) {
    const std::string status = sw->overall_status();
    ok += status == "ok";
    warning += status == "warning";
    critical += status == "critical";
  }

  std::string rows;
  for (const auto& sw : switches) {
    int up = 0;
    for (const auto& interface : sw->interfaces) up += interface.oper_status == "up";
    const std::string td = "<td style=\"padding:8px;border-bottom:1px solid #eee\">";
    rows += fmt::format(
        "<tr>{td}<b style=\"color:{colour}\">\u25cf</b> {name}</td>{td}{ip}</td>{td}{uptime}</td>"
        "{td}{cpu}</td>{td}{up}/{total}</td>{td}{errors}</td></tr>",
        fmt::arg("td", td), fmt::arg("colour", status_colour(sw->overall_status())),
        fmt::arg("name", html_escape(sw->hostname.empty() ? sw->ip : sw->hostname)),
        fmt::arg("ip", html_escape(sw->ip)),
        fmt::arg("uptime", sw->uptime_str.empty() ? "\u2014" : html_escape(sw->uptime_str)),
        fmt::arg("cpu", cpu_text(*sw)), fmt::arg("up", up),
        fmt::arg("total", sw->interfaces.size()), fmt::arg("errors", sw->error_count()));
  }

  std::string alert_section;
  if (!alerts.empty()) {
    alert_section = "<h3 style=\"color:#ff5252;margin:20px 0 8px\">\u26a0 Active Alerts</h3><ul>";
    for (const auto& alert : alerts) {
      const auto flag = alert.find("acknowledged");
      // Only a JSON true counts; the string "true" does not.
      const bool acknowledged = flag != alert.end() && *flag == true;
      alert_section += "<li>" + html_escape(member_text(alert, "subject")) +
                       (acknowledged ? " <em>(acknowledged)</em>" : "") + " \u2014 since " +
                       html_escape(member_text(alert, "fired_at")) + "</li>";
    }
    alert_section += "</ul>";
  }

  auto tile = [](const char* background, const char* colour, std::size_t number,
                 const char* label) {
    return fmt::format(
        "<div style=\"flex:1;background:{};border-radius:6px;padding:12px;text-align:center\">"
        "<div style=\"font-size:28px;font-weight:bold;color:{}\">{}</div>"
        "<div style=\"font-size:12px;color:#555\">{}</div></div>",
        background, colour, number, label);
  };

  DailyReport report;
  report.subject = "Daily Health Report \u2014 " + now_text;
  report.html =
      "<html><body style=\"font-family:Arial;padding:20px;background:#f4f4f4\">"
      "<div style=\"max-width:680px;margin:0 auto;background:#fff;border-radius:8px;"
      "overflow:hidden\">"
      "<div style=\"background:#0a0e12;padding:20px 24px\">"
      "<h1 style=\"color:#00d4ff;margin:0;font-size:20px\">\u2b21 Quelmo Daily Health Report</h1>"
      "<p style=\"color:#9fb3cc;margin:4px 0 0;font-size:13px\">" +
      now_text +
      "</p></div>"
      "<div style=\"padding:24px\">"
      "<div style=\"display:flex;gap:16px;margin-bottom:24px\">" +
      tile("#e8f5e9", "#2e7d32", ok, "Online / OK") +
      tile("#fff8e1", "#f57f17", warning, "Warnings") +
      tile("#ffebee", "#c62828", critical, "Critical") +
      tile("#fce4ec", "#ad1457", alerts.size(), "Active Alerts") +
      "</div>"
      "<table style=\"width:100%;border-collapse:collapse;font-size:13px\">"
      "<tr style=\"background:#f5f5f5\">"
      "<th style=\"padding:8px;text-align:left\">Switch</th>"
      "<th style=\"padding:8px;text-align:left\">IP</th>"
      "<th style=\"padding:8px;text-align:left\">Uptime</th>"
      "<th style=\"padding:8px;text-align:left\">CPU 5m</th>"
      "<th style=\"padding:8px;text-align:left\">Interfaces</th>"
      "<th style=\"padding:8px;text-align:left\">Errors</th></tr>" +
      rows + "</table>" + alert_section +
      "<p style=\"margin-top:24px;font-size:11px;color:#999;text-align:center\">"
      "Quelmo Switch Monitor \u00b7 Generated " +
      now_text + "</p></div></div></body></html>";

  // The plain-text body gives only the alert count, not the list.
  report.text = "Quelmo Daily Report \u2014 " + now_text + "\n";
  report.text +=
      fmt::format("OK:{}  Warn:{}  Crit:{}  Alerts:{}\n", ok, warning, critical, alerts.size());
  for (const auto& sw : switches) {
    report.text += "  " + padded(sw->ip, 20) + " " +
                   padded(sw->hostname.empty() ? "\u2014" : sw->hostname, 20) +
                   fmt::format(" CPU:{}\n", cpu_text(*sw));
  }
  return report;
}

bool send_daily_report(const ReportSources& sources) {
  // The settings come from the file, not from the manager's copy.
  const auto settings = load_alert_config(sources.dir);
  const auto report =
      build_daily_report(sources.monitor.get_all(), sources.alerts.get_active_alerts(),
                         local_time_text(sources.clock.now(), "%Y-%m-%d %H:%M"));
  const bool sent =
      send_email(settings, report.subject, report.text, report.html, sources.transport);
  // Only success is logged here; a failure returns false.
  if (sent) logger()->info("Daily health report sent");
  return sent;
}

void DailyReportScheduler::start() {
  std::lock_guard lock(mutex_);
  // A second start while the thread runs does nothing. After stop has joined the thread, start can
  // run it again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void DailyReportScheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Stop called from the scheduler's own thread skips the join, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DailyReportScheduler::run() {
  for (;;) {
    const TimePoint now = sources_.clock.now();
    // The target is worked out afresh each round, so after a send at 08:00 the next wait runs to
    // tomorrow.
    const TimePoint target = next_report_time(now);
    const double hours = std::chrono::duration<double>(target - now).count() / 3600;
    logger()->info("Daily report scheduled in {:.1f}h", hours);
    {
      std::unique_lock lock(mutex_);
      // Sleep on the steady clock for the wall-clock wait, as a sleep would.
      if (wake_.wait_for(lock, target - now, [this] { return stopping_; })) return;
    }
    // Catching here keeps an exception from ending the thread. A send that merely returns false
    // goes on to the next day as well.
    try {
      send_daily_report(sources_);
    } catch (const std::exception& e) {
      // Hand-edited settings can make building the report fail; the
      // schedule goes on to the next day.
      logger()->error("Daily report failed: {}", e.what());
    }
  }
}

}  // namespace quelmo
