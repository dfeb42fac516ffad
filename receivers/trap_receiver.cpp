/*
 * Runs the trap receiver. start opens the listener and gives its receiving thread a callback bound
 * to one Session, which holds all state kept between datagrams. Session::handle takes each
 * datagram through a fixed sequence: sender lookup, rate limit, decode, engine-ID discovery,
 * authentication and decryption, inform acknowledgement, then meaning and hand-off to the sink.
 * Each drop increments an atomic counter on the receiver, which counters() reads from other
 * threads, and each drop reason has its own throttled log.
 */
#include "receivers/trap_receiver.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "receivers/minute_log.h"
#include "receivers/receiver_socket.h"
#include "receivers/source_rate_limiter.h"
#include "receivers/trap_usm.h"

namespace quelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

auto logger() {
  static auto instance = log::get("receivers.traps");
  return instance;
}

}  // namespace

// What the receiving thread keeps between datagrams; used by it alone.
class TrapReceiver::Session {
 public:
  // The engine ID and started_ are set here, so each start makes a new engine whose time counts
  // from zero.
  Session(TrapReceiver& receiver, int socket_fd)
      : receiver_(receiver),
        socket_fd_(socket_fd),
        limiter_(receiver.settings_.rate, receiver.settings_.burst),
        engine_id_(new_engine_id()),
        started_(SteadyClock::now()) {}

  void handle(std::string_view datagram, const sockaddr_storage& sender, socklen_t sender_length) {
    TrapReceiver& r = receiver_;
    const std::string source = sender_address_text(sender);
    const auto now = SteadyClock::now();
    std::uint64_t left_out = 0;
    // Unknown senders are dropped before rate limiting, so only inventory addresses reach
    // limiter_.allow. Rate limiting in turn comes before any decoding.
    const std::optional<SnmpCredentials> credentials = r.credentials_of_(source);
    if (!credentials) {
      ++r.dropped_unknown_;
      // due decides whether a line may be written now and fills left_out, which the message
      // reports as the count not logged.
      if (unknown_log_.due(now, left_out)) {
        logger()->warn(
            "Trap from {} dropped: not a switch of the inventory ({} more from unknown senders "
            "not logged)",
            source, left_out);
      }
      return;
    }
    if (!limiter_.allow(source, now)) {
      ++r.dropped_rate_;
      if (rate_log_.due(now, left_out)) {
        logger()->warn("Traps from {} over {} a second: dropped ({} more drops not logged)", source,
                       r.settings_.rate, left_out);
      }
      return;
    }
    std::string error;
    std::optional<TrapMessage> message = decode_snmp_datagram(datagram, error);
    if (!message) return malformed(source, error, now);
    // Handled before authentication, and only when the switch is configured for v3 and the message
    // sets its reportable flag.
    if (message->version == TrapVersion::v3 && credentials->version == SnmpVersion::v3 &&
        message->usm->reportable && message->usm->engine_id != engine_id_) {
      // A sender that wants an answer (an inform) must first learn our
      // engine ID: a discovery probe, or a message for an engine ID we had
      // before a restart.
      return report_engine_id(*message->usm, sender, sender_length, source);
    }
    // For v3, authentic leaves the plaintext scoped PDU in scoped_pdu_, which decode_scoped_pdu
    // parses next, so the two calls must stay in this order.
    if (!authentic(datagram, *credentials, *message, source, now, error)) return;
    if (message->version == TrapVersion::v3) {
      if (!decode_scoped_pdu(scoped_pdu_, *message, error)) return malformed(source, error, now);
    }
    if (message->pdu_type == TrapPduType::inform) {
      // A v3 response is sealed with our engine ID, boots and current time; v1 and v2c answers are
      // plain. An empty result makes send log a warning and return false.
      const std::string response =
          message->version == TrapVersion::v3
              ? seal_usm_message(encode_scoped_response(*message), *message->usm, *credentials,
                                 keys_, engine_id_, ENGINE_BOOTS, engine_time())
              : encode_inform_response(*message);
      if (send(response, sender, sender_length, source)) ++r.informs_acknowledged_;
    }
    // The trap reaches the sink whether or not the acknowledgement was sent. Its receive time is
    // wall-clock, while the rate and time-window checks use the steady clock.
    ReceivedTrap item{source, std::chrono::system_clock::now(), std::move(*message), {}};
    item.meaning = trap_meaning(item.message);
    ++r.accepted_;
    r.sink_(std::move(item));
  }

 private:
  void malformed(const std::string& source, const std::string& why, SteadyClock::time_point now) {
    ++receiver_.malformed_;
    std::uint64_t left_out = 0;
    if (malformed_log_.due(now, left_out)) {
      logger()->warn("Trap from {} dropped: {} ({} more malformed not logged)", source, why,
                     left_out);
    }
  }

  // Whether `message` carries the switch's own credentials; a v3 message's
  // plaintext scoped PDU is left in scoped_pdu_. Counts and logs a refusal;
  // never logs a community or pass phrase.
  bool authentic(std::string_view datagram, const SnmpCredentials& credentials,
                 const TrapMessage& message, const std::string& source, SteadyClock::time_point now,
                 std::string& error) {
    if (message.version == TrapVersion::v3) {
      if (credentials.version != SnmpVersion::v3) {
        error = "SNMPv3 from a switch polled with v2c";
      } else {
        const UsmHeader& usm = *message.usm;
        const UsmCheck check = open_usm_message(datagram, usm, credentials, keys_, scoped_pdu_);
        if (check != UsmCheck::ok) {
          error = fmt::format("SNMPv3 {}", to_text(check));
        } else if (usm.authenticated && !in_time_window(usm, now)) {
          error = "SNMPv3 message outside the time window (a replay?)";
        }
      }
    } else if (credentials.version != SnmpVersion::v2c) {
      error = fmt::format("SNMP{} from a switch polled with v3", to_text(message.version));
    } else if (message.community != credentials.community) {
      error = "wrong community";
    }
    if (error.empty()) return true;
    ++receiver_.dropped_auth_;
    std::uint64_t left_out = 0;
    if (auth_log_.due(now, left_out)) {
      logger()->warn("Trap from {} dropped: {} ({} more refused not logged)", source, error,
                     left_out);
    }
    return false;
  }

  // Messages to us (informs) go by our own clock; traps by the sender's.
  bool in_time_window(const UsmHeader& usm, SteadyClock::time_point now) {
    // A trap's engine ID is the sender's, so timeliness_ tracks that engine's clock. A message for
    // our engine ID must carry boots 1 and a time within WINDOW_SECONDS of our uptime, either way:
    // at uptime 1000, a time of 900 gives behind 100.
    if (usm.engine_id != engine_id_) {
      return timeliness_.accept(usm.engine_id, usm.engine_boots, usm.engine_time, now);
    }
    const std::int64_t behind = engine_time() - usm.engine_time;
    return usm.engine_boots == ENGINE_BOOTS && behind <= UsmTimeliness::WINDOW_SECONDS &&
           behind >= -UsmTimeliness::WINDOW_SECONDS;
  }

  // The request id of a plaintext probe is read from its scoped PDU, and falls back to 0 when none
  // can be read. unknown_engine_ids_ is pre-incremented, so the first report says 1. A failed send
  // is only logged.
  void report_engine_id(const UsmHeader& probe, const sockaddr_storage& sender,
                        socklen_t sender_length, const std::string& source) {
    // The request id of an encrypted message is unknown: the sender matches
    // the report by message id.
    const std::int32_t request_id =
        probe.encrypted ? 0 : scoped_pdu_request_id(probe.scoped_pdu).value_or(0);
    UsmHeader header;
    header.message_id = probe.message_id;
    header.max_size = 65507;
    header.engine_id = engine_id_;
    header.engine_boots = ENGINE_BOOTS;
    header.engine_time = engine_time();
    header.user = probe.user;
    send(encode_v3_message(header,
                           encode_discovery_report(request_id, engine_id_, ++unknown_engine_ids_)),
         sender, sender_length, source);
  }

  bool send(const std::string& datagram, const sockaddr_storage& sender, socklen_t sender_length,
            const std::string& source) {
    if (datagram.empty()) {
      logger()->warn("Inform from {} not acknowledged: the answer cannot be made", source);
      return false;
    }
    // MSG_DONTWAIT keeps the receiving thread from blocking on a full socket buffer; a short write
    // counts as failure.
    if (::sendto(socket_fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&sender),
                 sender_length) != static_cast<ssize_t>(datagram.size())) {
      logger()->warn("Inform from {} not acknowledged: {}", source, std::strerror(errno));
      return false;
    }
    return true;
  }

  std::int64_t engine_time() const {
    // Uses the steady clock, so changing the wall clock does not move our engine time.
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started_).count();
  }

  // Our engine ID: RFC 3411 format 5 (octets) after a placeholder
  // enterprise, with random bytes. It lasts as long as this receiving
  // thread, so the boots counter stays 1: a restart is a new engine.
  static std::string new_engine_id() {
    // The fixed 5-byte prefix plus 12 random bytes makes a 17-byte ID.
    std::string id("\x80\x00\x1f\x88\x05", 5);
    std::string random(12, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), 12) != 1) {
      // If RAND_bytes fails, the bytes come from the steady clock's count and repeat every 8
      // bytes.
      const auto seed = SteadyClock::now().time_since_epoch().count();
      for (std::size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>(seed >> (8 * (i % 8)));
      }
    }
    return id + random;
  }

  static constexpr std::int64_t ENGINE_BOOTS = 1;

  TrapReceiver& receiver_;
  const int socket_fd_;
  SourceRateLimiter limiter_;
  // keys_ caches keys per credentials and engine ID, timeliness_ tracks sender engine clocks, and
  // scoped_pdu_ is reused for each message's plaintext.
  UsmKeys keys_;
  UsmTimeliness timeliness_;
  const std::string engine_id_;
  const SteadyClock::time_point started_;
  std::uint32_t unknown_engine_ids_ = 0;
  std::string scoped_pdu_;
  MinuteLog unknown_log_, rate_log_, auth_log_, malformed_log_;
};

TrapReceiver::TrapReceiver(TrapReceiverSettings settings, CredentialsOf credentials_of, Sink sink)
    : settings_(std::move(settings)),
      credentials_of_(std::move(credentials_of)),
      sink_(std::move(sink)),
      listener_(
          {"SNMP trap", TrapReceiverSettings::DEFAULT_PORT, FALLBACK_PORT, "another trap receiver"},
          logger()) {}

// stop runs before any member is destroyed, so the receiving thread no longer uses this object.
TrapReceiver::~TrapReceiver() { stop(); }

void TrapReceiver::start() {
  if (running() || !listener_.open(settings_.host, settings_.port)) return;
  // The session needs the bound socket, so it is made after open. The callback holds it through a
  // shared_ptr, which keeps it alive as long as the callback.
  auto session = std::make_shared<Session>(*this, listener_.socket());
  listener_.start(
      [this, session](std::string_view datagram, const sockaddr_storage& sender, socklen_t length) {
        // Counted before any check, so received includes every datagram: reports, drops and
        // accepted traps alike.
        ++received_;
        session->handle(datagram, sender, length);
      });
}

void TrapReceiver::stop() { listener_.stop(); }

TrapCounters TrapReceiver::counters() const {
  // Each counter is loaded separately, so a snapshot taken during traffic need not be consistent
  // across counters.
  return {
      received_.load(),     accepted_.load(),  dropped_unknown_.load(),     dropped_auth_.load(),
      dropped_rate_.load(), malformed_.load(), informs_acknowledged_.load()};
}

}  // namespace quelmo
