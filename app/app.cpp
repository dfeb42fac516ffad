/*
 * Builds the process-wide objects from AppOptions, connects their callbacks to one another and
 * registers every HTTP route, then runs the start and stop sequences. The constructor creates
 * objects and attaches listeners. `start` binds the port, loads stored users, inventory and
 * settings, opens the history databases and starts each background worker. `stop` closes the live
 * stream and the web server before halting the workers, and waits for request tasks last. A poll
 * result goes from the monitor through `on_poll` to the alert manager, then out to dashboard
 * subscribers as a "poll" event.
 */
#include "app/app.h"

#include <exception>
#include <ostream>

#include "alerting/alert_routes.h"
#include "backup/backup_routes.h"
#include "backup/config_history_routes.h"
#include "central/central_routes.h"
#include "common/json_file.h"
#include "common/log.h"
#include "core/banner.h"
#include "core/local_ip.h"
#include "core/login_routes.h"
#include "core/page_routes.h"
#include "core/windows_autostart.h"
#include "diagnostics/diagnostics_routes.h"
#include "events/event_routes.h"
#include "layer2/layer2_routes.h"
#include "layer2/node_routes.h"
#include "layer2/topology_routes.h"
#include "poller/inventory.h"
#include "poller/metrics_routes.h"
#include "poller/profile_routes.h"
#include "poller/switch_addresses.h"
#include "poller/switch_routes.h"
#include "sites/sites_routes.h"

namespace quelmo {
namespace {

// An explicit data folder is used as given. Otherwise the folder is "<home>/Quelmo", where an
// empty home means the user's home directory; for example, home "/tmp/t" gives "/tmp/t/Quelmo".
std::filesystem::path data_root_of(const AppOptions& options) {
  if (!options.data_dir.empty()) return options.data_dir;
  return (options.home.empty() ? home_directory() : options.home) / "Quelmo";
}

// Plain HTTP (null) only when both paths are empty. When exactly one is set, both still go to
// TlsContext, which decides whether they can be used.
std::shared_ptr<const TlsContext> tls_of(const AppOptions& options) {
  if (options.tls_certificate.empty() && options.tls_key.empty()) return nullptr;
  return std::make_shared<const TlsContext>(options.tls_certificate, options.tls_key);
}

}  // namespace

// Members are built in their declaration order in app.h, and this list follows it. `options_` is
// declared after every member initialized here, so each earlier initializer still reads the
// parameter `options` before it is moved. A null `options.clock` falls back to the system clock.
App::App(AppOptions options)
    : clock(options.clock ? *options.clock : system_clock()),
      tls(tls_of(options)),
      data_dir(create_data_dir_at(data_root_of(options))),
      secret_key(load_or_create_secret_key(data_dir)),
      assets(find_asset_dirs()),
      sessions(data_dir.file(REVOKED_SESSIONS_FILE), clock),
      metrics_token(data_dir.file(METRICS_TOKEN_FILE)),
      audit_log(data_dir.file("logs") / "audit.log", clock),
      event_store(data_dir.file(events::EVENTS_DATABASE_FILE), clock),
      web(secret_key, clock, sessions, tls),
      alert_manager(data_dir, clock, options.email_transport),
      snmp_profiles(data_dir),
      monitor(options.poll_interval, options.snmp_timeout, nullptr, clock),
      users(data_dir, clock),
      login_guard(clock),
      daily_report(ReportSources{data_dir, monitor, alert_manager, clock, options.email_transport}),
      links(data_dir.file(LINKS_FILE)),
      layer2_settings(data_dir.file(LAYER2_SETTINGS_FILE)),
      nodes(data_dir.file(layer2::NODES_DATABASE_FILE)),
      node_collector(nodes, monitor, layer2_settings, clock, options.node_collector),
      backups(data_dir.file(BACKUP_FOLDER), clock),
      config_history(data_dir.root, clock),
      config_history_settings(data_dir.file(CONFIG_HISTORY_SETTINGS_FILE)),
      backup_methods(data_dir.file(BACKUP_METHODS_FILE)),
      ssh_credentials(data_dir.file(SSH_CREDS_FILE)),
      tftp(backups.folder(), tftp_grants, options.tftp_host, options.tftp_port),
      tftp_address(options.tftp_address.empty() ? get_local_ip() : options.tftp_address),
      ssh_known_hosts(data_dir.file(SSH_KNOWN_HOSTS_FILE)),
      backup_operations(backups, tftp_grants, ssh_known_hosts, tftp_address,
                        {options.ssh_time_scale},
                        [this, timeout = options.snmp_timeout](const std::string& ip) {
                          // The timeout is captured by value, so this lookup does not depend on
                          // `options` after the move. An IP the monitor does not know gives an
                          // empty list, and no SNMP query is sent.
                          const auto sw = monitor.get_switch(ip);
                          if (!sw) return std::vector<std::string>{};
                          return read_switch_addresses(ip, sw->snmp.credentials, timeout);
                        }),
      backup_scheduler(backup_operations, ssh_credentials, monitor, clock),
      change_backups(backup_operations, ssh_credentials),
      event_settings(data_dir.file(events::EVENTS_SETTINGS_FILE)),
      switch_messages({event_store, monitor, alert_manager, change_backups, options.receivers,
                       [this](const SwitchData& record) { publish_switch(record); }}),
      clients(data_dir, monitor, snmp_profiles, clock),
      site_discoveries(clients, snmp_profiles, diagnostics.pool, diagnostics.jobs),
      enterprise(data_dir),
      node(load_or_create_node_identity(data_dir)),
      diagnostics(
          [this](const std::string& ip) -> nlohmann::json {
            // A switch unknown to the monitor answers JSON null; a known one gives only its
            // hostname and location.
            const auto sw = monitor.get_switch(ip);
            if (!sw) return nullptr;
            return {{"hostname", sw->hostname}, {"location", sw->location}};
          },
          options.diagnostics),
      options_(std::move(options)) {
  // Sessions look up their account through the user store. A missing account gives nullopt;
  // otherwise the account's role and generation are returned as its standing.
  sessions.set_account_lookup([this](const std::string& name) -> std::optional<AccountStanding> {
    auto account = users.session_account(name);
    if (!account) return std::nullopt;
    return AccountStanding{account->role, account->generation};
  });
  // Every finished poll goes through on_poll: alert checks first, then the live event.
  monitor.set_poll_observer([this](const PollReport& report) { on_poll(report); });
  monitor.set_removal_observer([this](const std::vector<std::string>& ips) {
    // The switch is already gone; a state file that cannot be written is
    // written again at the next check.
    try {
      alert_manager.forget_switches(ips);
    } catch (const std::exception& e) {
      // The failure is logged and swallowed, so no exception leaves the removal callback.
      log::get("app")->warn("Closing the alerts of removed switches failed: {}", e.what());
    }
  });
  // A changed profile reaches each switch that uses it before its next poll.
  snmp_profiles.set_change_listener(
      [this](const std::string& name, const SnmpCredentials& credentials) {
        monitor.apply_profile(name, credentials);
      });
  // Each alert change pushes an "alerts" event with the active and unacknowledged counts. Without
  // subscribers the counts are not even computed.
  alert_manager.set_change_listener([this] {
    if (!events.has_subscribers()) return;
    const AlertTotals totals = alert_totals();
    const nlohmann::json data = {{"active_alerts", totals.active},
                                 {"new_alerts", totals.unacknowledged}};
    events.publish("alerts", json_answer_text(data));
  });
  // Both are handed over once they are built; the history itself is only opened later, by start.
  backup_operations.set_history(config_history);
  backup_operations.set_method_settings(backup_methods);
  // Timeline listeners go in before the routes are registered, so no request can run before they
  // are attached.
  connect_events();
  register_routes();
}

// stop runs before any member is destroyed, so workers and the server thread end while the objects
// they use still exist.
App::~App() { stop(); }

void App::on_poll(const PollReport& report) {
  // The alert triggers may throw (a state file that cannot be written); the
  // live event goes out all the same, and the monitor logs the failure.
  std::exception_ptr alert_failure;
  try {
    // Threshold alerts are checked only on an "ok" poll. Reachability is checked on every poll,
    // failed ones included, using the failure streak and the last good time.
    if (report.result.poll_status == "ok")
      alert_manager.check(report.result, report.first_good_poll_of_new_switch);
    alert_manager.check_reachability(report.result, report.failed_in_a_row, report.last_good);
  } catch (...) {
    alert_failure = std::current_exception();
  }
  publish_switch(report.result);
  // The alert failure reaches the caller only after the live event has been published.
  if (alert_failure) std::rethrow_exception(alert_failure);
}

void App::publish_switch(const SwitchData& record) {
  // Without subscribers, neither the summary over all switches nor the alert totals are built.
  if (!events.has_subscribers()) return;
  const nlohmann::json data = {
      {"switch", switch_to_dict(record)},
      {"summary", switch_summary(monitor.get_all(), alert_totals(), clock)}};
  events.publish("poll", json_answer_text(data));
}

AlertTotals App::alert_totals() const {
  // Only the active and unacknowledged counts are kept for the tiles and live events.
  const auto counts = alert_manager.alert_counts();
  return {counts.active, counts.unacknowledged};
}

void App::register_routes() {
  register_page_routes(web, assets);
  register_event_routes(web, events);
  register_metrics_routes(web, {monitor, metrics_token});
  register_login_routes(web, users, login_guard, assets);
  register_audit_routes(web, audit_log);
  events::register_event_history_routes(web, event_store);
  register_receiver_routes(web, switch_messages, event_settings, event_store, tftp_address);
  // Every audit record the web server produces is appended to the audit log.
  web.set_audit_sink([this](const AuditRecord& record) { audit_log.append(record); });
  // Switches added or removed one at a time belong to the active site.
  const InventoryListener to_active_site{
      [this](const std::string& ip, const SwitchSnmp& snmp) { clients.switch_added(ip, snmp); },
      [this](const std::string& ip) { clients.switch_removed(ip); },
      [this](const std::string& ip, const SwitchSnmp& snmp) { clients.switch_changed(ip, snmp); }};
  // Switch routes read the alert totals through this callback each time, rather than as a count
  // taken at registration.
  register_switch_routes(web, {monitor, snmp_profiles, data_dir, clock, tasks,
                               [this] { return alert_totals(); }, to_active_site});
  register_profile_routes(web, {snmp_profiles, monitor});
  register_alert_routes(web,
                        {alert_manager, monitor, data_dir, clock, tasks, options_.email_transport});
  register_topology_routes(web, {monitor, links});
  register_layer2_routes(web, {monitor, clock, nodes, oui_vendors, traces, layer2_settings});
  register_node_routes(web, {monitor, nodes, node_collector, oui_vendors, layer2_settings});
  register_backup_routes(
      web, {backups, tftp, tftp_address, ssh_credentials, monitor, backup_operations});
  register_config_history_routes(web, {config_history, config_history_settings, backup_methods,
                                       backups, backup_operations, monitor});
  register_diagnostics_routes(
      web, {diagnostics, monitor, snmp_profiles, data_dir, tasks, clock, to_active_site});
  register_sites_routes(web, {clients, site_discoveries});
  // Timeouts come from options_, the moved copy, because the constructor's parameter is no longer
  // valid here.
  register_central_routes(
      web, {monitor, clients, enterprise, node, data_dir, clock,
            [this] { return alert_manager.get_active_alerts(); }, options_.enterprise_test_timeout,
            options_.enterprise_push_timeout});
}

void App::start(std::ostream& console) {
  // The port actually bound is kept; with http_port 0 it is the ephemeral port the system chose,
  // which the banner and http_port() report.
  bound_port_ = web.bind(options_.http_host, options_.http_port);
  // Holding the port, this is the only process using the data directory.
  remove_stale_temporary_files(data_dir.root);
  // The first administrator is created before anyone can log in, so the
  // banner can say where its password is.
  users.load_users();
  // Inventory and profiles load before the sites are converted and before polling starts, so the
  // first poll cycle sees them.
  load_config(monitor, data_dir, snmp_profiles);
  // Sites kept from before profiles existed name profiles from now on.
  clients.convert_communities();
  // An inventory kept from before the active site existed belongs to it.
  clients.adopt_inventory();
  // Polling starts only after the sites have converted their communities and adopted the
  // inventory.
  monitor.start_polling();
  daily_report.start();
  // Before any backup can run, so that each is recorded; a history that
  // cannot open costs the history only.
  config_history_settings.load();
  // The backup store is passed so the history can reach it. A failure here is logged and start
  // goes on.
  try {
    config_history.open(&backups);
  } catch (const std::exception& e) {
    log::get("app")->error("Configuration history unavailable ({}): {}", CONFIG_HISTORY_REPOSITORY,
                           e.what());
  }
  // The TFTP server starts before the backup scheduler, so a scheduled TFTP backup finds it
  // listening.
  tftp.start();
  backup_scheduler.start();
  // Neither is the events timeline: without it the history route finds
  // nothing and events wait in its bounded queue.
  event_settings.load();
  const events::EventValues event_values = event_settings.get();
  // Megabytes become bytes by shifting 20 bits: 100 MB gives 104857600. The value is widened to 64
  // bits first, because a size of 2048 MB or more would overflow a 32-bit int after the shift.
  event_store.set_retention(event_values.retention_days,
                            std::int64_t{event_values.max_size_mb} << 20);
  try {
    event_store.open();
  } catch (const std::exception& e) {
    log::get("app")->error("Events timeline unavailable ({}): {}", events::EVENTS_DATABASE_FILE,
                           e.what());
  }
  // Host history is not worth a monitor that does not start: without it
  // the host views answer with the error, and everything else runs.
  try {
    // The store is opened before node_collector starts; a failure is logged, and the collector is
    // started all the same.
    nodes.open();
  } catch (const std::exception& e) {
    log::get("app")->error("Host history unavailable ({}): {}", layer2::NODES_DATABASE_FILE,
                           e.what());
  }
  node_collector.start();
  change_backups.start();
  // The receivers get the same event settings that set the store's retention.
  switch_messages.apply(event_values);

  std::optional<std::string> password_file;
  // The banner names the password file only while it still exists.
  if (users.initial_password_file_present()) password_file = users.initial_password_path().string();
  BannerFacts banner{monitor.get_all().size(),
                     dashboard_url(web.secure(), options_.http_host, bound_port_),
                     options_.data_dir.empty() ? "" : data_dir.root.string() + "/", password_file};
  console << banner_text(banner) << std::flush;

  // The autostart question comes after the banner, so the banner is printed before it.
  if (running_on_windows()) setup_windows_autostart();
}

// Blocks until stop.
void App::serve() { web.listen(); }

void App::serve_in_background() {
  // The thread is joined by stop after the server has stopped.
  server_thread_ = std::thread([this] { web.listen(); });
}

void App::stop() {
  events.close();  // open streams end, so the server's workers can
  web.stop();
  // The join follows web.stop, so that listen has already returned.
  if (server_thread_.joinable()) server_thread_.join();
  // Workers stop after the server, so no request can start new work on a stopped worker.
  daily_report.stop();
  switch_messages.stop();
  change_backups.stop();
  node_collector.stop();
  monitor.stop_polling();
  backup_scheduler.stop();
  tftp.stop();
  // Request tasks are awaited last; tasks may use any of the objects stopped above.
  tasks.wait();
}

}  // namespace quelmo
