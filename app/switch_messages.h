// What the switches say on their own: the syslog receiver (and the trap
// receiver) turned into events of the timeline and into actions — the
// syslog alert at once, a backup after a configuration change, a port's
// new state and its alerts at a link trap.
//
// Receiving threads only read, check and queue: alerts (which may wait on
// an SMTP server) run on one worker thread of this object, in arrival
// order, behind a bounded queue.
//
// Thread-safety: start, apply and stop from the owner's thread (start-up,
// the settings route, shutdown); counters from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/task_group.h"
#include "events/event_settings.h"
#include "receivers/syslog_receiver.h"

namespace quelmo {

class AlertManager;
class ChangeBackups;
class SwitchMonitor;
class WebServer;
namespace events {
class EventStore;
}

// Where the receivers listen whatever the settings say (tests: loopback
// and ephemeral ports).
struct ReceiverOverrides {
  std::optional<std::string> host;
  std::optional<int> syslog_port;
  std::optional<int> trap_port;
};

struct SwitchMessagesContext {
  events::EventStore& store;
  SwitchMonitor& monitor;
  AlertManager& alerts;
  ChangeBackups& change_backups;
  ReceiverOverrides overrides{};
};

class SwitchMessages {
 public:
  explicit SwitchMessages(SwitchMessagesContext context);
  ~SwitchMessages();
  SwitchMessages(const SwitchMessages&) = delete;
  SwitchMessages& operator=(const SwitchMessages&) = delete;

  // Takes `values`: starts the receivers, or restarts them when where or
  // how much they listen changed.
  void apply(const events::EventValues& values);
  void stop();

  // {"syslog": {"port", "running", counters…}, "traps": {…}}.
  nlohmann::json status() const;

  // A syslog message from `source` (a switch of the inventory), as the
  // receiver hands it on; public for tests that skip the socket.
  void on_syslog(ReceivedSyslog&& received);

 private:
  bool is_inventory_switch(const std::string& address) const;

  SwitchMessagesContext context_;
  // Copied under settings_mutex_ by apply, read by the receiving threads.
  mutable std::mutex settings_mutex_;
  events::EventValues values_;
  std::unique_ptr<SyslogReceiver> syslog_;
  // One thread: alerts in the order their messages came.
  TaskGroup actions_{1, 10'000};
};

// GET "/api/receivers" (viewer): the receivers' ports, state and counters,
// and `address`, the address switches are told to send to.
// GET/POST "/api/events/settings" (viewer / admin): the settings; a change
// takes effect at once (receivers restarted, retention applied).
void register_receiver_routes(WebServer& web, SwitchMessages& messages,
                              events::EventSettings& settings, events::EventStore& store,
                              std::string address);

}  // namespace quelmo
