// The daily health report: counts of switches by status, one row per switch
// and the active alerts, e-mailed to the alert recipients every day at 08:00
// local time and whenever a user asks for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerting/email.h"
#include "common/time_text.h"
#include "core/data_dir.h"

namespace quelmo {

struct SwitchData;
class SwitchMonitor;
class AlertManager;

// The next report time after `now`: today at 08:00:00 local time, or the
// same time tomorrow when `now` is at or after it.
TimePoint next_report_time(TimePoint now);

struct DailyReport {
  std::string subject;  // without the settings' prefix
  std::string text;
  std::string html;
};

// The report's subject and bodies; `now_text` is "%Y-%m-%d %H:%M". Texts from
// switches and alerts are HTML-escaped in the HTML body.
DailyReport build_daily_report(const std::vector<std::shared_ptr<const SwitchData>>& switches,
                               const std::vector<nlohmann::ordered_json>& alerts,
                               const std::string& now_text);

// Everything the report reads and how it sends. All references outlive it.
struct ReportSources {
  const DataDir& dir;
  const SwitchMonitor& monitor;
  const AlertManager& alerts;
  const Clock& clock;
  EmailTransport transport;
};

// Builds the report from the current data and the settings file and sends
// it once. True when the server accepted it ("Daily health report sent" is
// logged); a failure is logged by send_email.
bool send_daily_report(const ReportSources& sources);

// The schedule thread: sleeps until the next 08:00, sends, and again.
// `stop` (or destruction) ends it promptly. Thread-safe.
class DailyReportScheduler {
 public:
  explicit DailyReportScheduler(ReportSources sources) : sources_(std::move(sources)) {}
  ~DailyReportScheduler() { stop(); }
  DailyReportScheduler(const DailyReportScheduler&) = delete;
  DailyReportScheduler& operator=(const DailyReportScheduler&) = delete;

  void start();
  void stop();

 private:
  void run();

  ReportSources sources_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelmo
