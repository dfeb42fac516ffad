/*
 * Runs each datagram the listener reads through a fixed order: the known-source check, then the
 * per-source rate limit, then parsing and the sink, counting the outcome in an atomic counter. The
 * rate buckets and log throttles live in a Session held only by the listening callback, so that
 * thread alone touches them.
 */
#include "receivers/syslog_receiver.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "receivers/minute_log.h"
#include "receivers/receiver_socket.h"
#include "receivers/source_rate_limiter.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

auto logger() {
  // A function-local static is set up once, on the first call, even when several threads call it.
  static auto instance = log::get("receivers.syslog");
  return instance;
}

}  // namespace

// What the listening thread keeps between datagrams; used by it alone.
struct SyslogReceiver::Session {
  SourceRateLimiter limiter;
  MinuteLog unknown_log, rate_log;
};

SyslogReceiver::SyslogReceiver(SyslogReceiverSettings settings, SourceCheck is_known_source,
                               Sink sink)
    : settings_(std::move(settings)),
      is_known_source_(std::move(is_known_source)),
      sink_(std::move(sink)),
      listener_(
          {"Syslog", SyslogReceiverSettings::DEFAULT_PORT, FALLBACK_PORT, "another syslog server"},
          logger()) {}

SyslogReceiver::~SyslogReceiver() { stop(); }

void SyslogReceiver::start() {
  if (running() || !listener_.open(settings_.host, settings_.port)) return;
  // Each start builds a new Session, so a restart begins with full buckets and fresh log
  // throttles.
  auto session = std::make_shared<Session>(
      Session{SourceRateLimiter(settings_.rate, settings_.burst), {}, {}});
  listener_.start(
      [this, session](std::string_view datagram, const sockaddr_storage& sender, socklen_t) {
        ++received_;
        accept(datagram, sender_address_text(sender), *session);
      });
}

void SyslogReceiver::stop() { listener_.stop(); }

SyslogCounters SyslogReceiver::counters() const {
  return {received_.load(), accepted_.load(), dropped_unknown_.load(), dropped_rate_.load(),
          malformed_.load()};
}

void SyslogReceiver::accept(std::string_view datagram, const std::string& source,
                            Session& session) {
  // Steady time feeds the limiter, so changes to the wall clock neither refill nor drain buckets.
  const auto now = SteadyClock::now();
  std::uint64_t left_out = 0;
  // The source check comes before the limiter, so unknown addresses never get a bucket and its
  // table holds only known sources.
  if (!is_known_source_(source)) {
    ++dropped_unknown_;
    if (session.unknown_log.due(now, left_out)) {
      logger()->warn(
          "Syslog from {} dropped: not a switch of the inventory ({} more from unknown "
          "senders not logged)",
          source, left_out);
    }
    return;
  }
  if (!session.limiter.allow(source, now)) {
    ++dropped_rate_;
    if (session.rate_log.due(now, left_out)) {
      logger()->warn("Syslog from {} over {} messages/s: dropped ({} more drops not logged)",
                     source, settings_.rate, left_out);
    }
    return;
  }
  handle(datagram, source);
}

void SyslogReceiver::handle(std::string_view datagram, const std::string& source) {
  // Empty or whitespace-only datagrams count as malformed and never reach the sink or `accepted_`.
  if (datagram.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    ++malformed_;
    return;
  }
  // Wall-clock time, not the steady time of accept, because parse_syslog uses it to choose the
  // year of time stamps without one.
  ReceivedSyslog item{source, std::chrono::system_clock::now(), {}};
  item.message = parse_syslog(datagram, item.received);
  // A datagram without PRI or Cisco's layout counts as malformed yet is still accepted and handed
  // on.
  if (item.message.format == SyslogFormat::unknown && !item.message.cisco) ++malformed_;
  ++accepted_;
  sink_(std::move(item));
}

}  // namespace quelmo
