// The process-wide objects, built once in start-up order, and the start
// sequence. `main` builds one App with the production settings; tests build
// one on a temporary home folder and an ephemeral port.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "alerting/alert_manager.h"
#include "alerting/daily_report.h"
#include "alerting/email.h"
#include "app/switch_messages.h"
#include "backup/backup_method_settings.h"
#include "backup/backup_operations.h"
#include "backup/backup_scheduler.h"
#include "backup/backup_store.h"
#include "backup/change_backups.h"
#include "backup/config_history.h"
#include "backup/config_history_settings.h"
#include "backup/ssh_credentials.h"
#include "backup/tftp_server.h"
#include "central/enterprise_settings.h"
#include "central/summaries.h"
#include "common/task_group.h"
#include "common/time_text.h"
#include "core/audit_log.h"
#include "core/data_dir.h"
#include "core/event_hub.h"
#include "core/login_guard.h"
#include "core/metrics_token.h"
#include "core/page_templates.h"
#include "core/session_registry.h"
#include "core/tls.h"
#include "core/user_store.h"
#include "core/web_server.h"
#include "diagnostics/diagnostics.h"
#include "events/event_settings.h"
#include "events/event_store.h"
#include "layer2/layer2_settings.h"
#include "layer2/links_store.h"
#include "layer2/node_collector.h"
#include "layer2/node_store.h"
#include "layer2/oui_vendors.h"
#include "layer2/trace_jobs.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "sites/client_registry.h"
#include "sites/site_discovery.h"

namespace quelmo {

struct AlertTotals;

struct AppOptions {
  std::filesystem::path home;  // empty: the user's home folder
  std::string http_host = "0.0.0.0";
  int http_port = 5001;               // 0: an ephemeral port (tests)
  const Clock* clock = nullptr;       // null: the system clock
  double poll_interval = 60;          // seconds between poll cycles
  double snmp_timeout = 5;            // seconds per SNMP attempt
  EmailTransport email_transport{};   // tests give their certificate authority
  std::string tftp_host = "0.0.0.0";  // address the TFTP server listens on
  int tftp_port = 69;                 // 0: an ephemeral port (tests)
  // The address switches are told to send TFTP to; empty: this host's
  // address on its default route.
  std::string tftp_address{};
  double ssh_time_scale = 1;                      // scales the SSH dialogue's waits (tests)
  diagnostics::DiagnosticsOptions diagnostics{};  // tests shorten the waits
  long enterprise_test_timeout = 5;               // seconds for the connection test
  long enterprise_push_timeout = 10;              // seconds for a push
  // The data folder itself; empty: <home>/Quelmo.
  std::filesystem::path data_dir{};
  // HTTPS with this PEM certificate (chain) and key; both empty: plain HTTP.
  std::filesystem::path tls_certificate{};
  std::filesystem::path tls_key{};
  layer2::NodeCollectorOptions node_collector{};  // tests shorten the waits
  ReceiverOverrides receivers{};                  // tests: loopback and ephemeral ports
};

class App {
 public:
  // Loads the TLS certificate and key, creates the data directory and the
  // session key, then the objects in order. Throws TlsSetupError when the
  // certificate or key cannot be used (before anything is written), or
  // with the operating system's error when the directory or the key cannot
  // be made.
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start sequence up to the banner, which is written to `console`; then,
  // on Windows only, the first-run autostart question. Binds the HTTP port
  // before anything else, so a busy port (a second process on the same
  // home, say) ends start-up (std::system_error) before a switch is polled,
  // an e-mail sent, a file written or the banner printed.
  void start(std::ostream& console);
  // Serves HTTP until `stop`. REQUIRES: start.
  void serve();
  // Serves on a thread of its own (tests).
  void serve_in_background();
  void stop();

  int http_port() const { return bound_port_; }

  const Clock& clock;
  // Null when serving plain HTTP.
  const std::shared_ptr<const TlsContext> tls;
  const DataDir data_dir;
  const std::string secret_key;
  const AssetDirs assets;
  SessionRegistry sessions;
  // Live events for the dashboard; before `web`, whose streams read it.
  EventHub events;
  MetricsToken metrics_token;
  AuditLog audit_log;
  // The events timeline; before everything that appends to it, so that it
  // outlives them.
  events::EventStore event_store;
  WebServer web;
  AlertManager alert_manager;
  SnmpProfiles snmp_profiles;
  SwitchMonitor monitor;
  UserStore users;
  LoginGuard login_guard;
  DailyReportScheduler daily_report;
  LinksStore links;
  Layer2Settings layer2_settings;
  const layer2::OuiVendors oui_vendors;
  layer2::NodeStore nodes;
  layer2::NodeCollector node_collector;
  BackupStore backups;
  // Every distinct configuration of every switch; opened by `start`.
  ConfigHistory config_history;
  ConfigHistorySettings config_history_settings;
  // TFTP or SSH capture, per switch and by default.
  BackupMethodSettings backup_methods;
  SshCredentials ssh_credentials;
  TftpGrants tftp_grants;
  TftpServer tftp;
  // Where switches are told to send their configuration (TFTP).
  const std::string tftp_address;
  SshKnownHosts ssh_known_hosts;
  BackupOperations backup_operations;
  BackupScheduler backup_scheduler;
  // Backups asked for by configuration changes the switches announce.
  ChangeBackups change_backups;
  events::EventSettings event_settings;
  // The syslog and trap receivers and what their messages set off.
  SwitchMessages switch_messages;
  ClientRegistry clients;
  // Runs its probes on the diagnostics' pool; declared before it, so that
  // the pool (and every probe calling back here) has ended when this goes.
  SiteDiscoveries site_discoveries;
  EnterpriseSettings enterprise;
  const NodeIdentity node;
  diagnostics::Diagnostics diagnostics;
  // Path traces started from the dashboard, each on a thread of its own;
  // cancelled and waited for when this goes.
  layer2::TraceJobs traces;
  // Short-lived threads started by requests; declared last so that they
  // end before the objects they use are destroyed.
  TaskGroup tasks;

 private:
  void register_routes();
  // Alerts, recoveries and backups go to the events timeline, and the
  // timeline to the live stream.
  void connect_events();
  // A new version of a switch's configuration: on the timeline, and by
  // e-mail when the settings ask for it.
  void announce_config_version(const ConfigVersion& version);
  // Every finished poll: the alert triggers, then a live event.
  void on_poll(const PollReport& report);
  // A switch's record and the summary on the live stream, as after a poll.
  void publish_switch(const SwitchData& record);
  // The alerts of the summary tiles and the live events.
  AlertTotals alert_totals() const;

  AppOptions options_;
  int bound_port_ = 0;
  std::thread server_thread_;
};

}  // namespace quelmo
