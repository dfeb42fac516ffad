#include "poller/snmp_client.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/socket_address.h"
#include "poller/snmp_credentials.h"
#include "poller/snmp_usm_users.h"
#include "poller/snmp_v3_failure.h"
#include "poller/snmp_value_text.h"

// net-snmp's own engine ID probe, which snmp_sess_open runs only when asked
// (it exports it without declaring it in its headers).
extern "C" int snmpv3_engineID_probe(struct session_list* slp, netsnmp_session* in_session);

namespace quelmo {
namespace {

constexpr std::string_view TIMEOUT_TEXT = "No SNMP response received before timeout";

// RFC 3416 error-status names, by number.
constexpr const char* ERROR_STATUS_NAMES[] = {
    "noError",
    "tooBig",
    "noSuchName",
    "badValue",
    "readOnly",
    "genErr",
    "noAccess",
    "wrongType",
    "wrongLength",
    "wrongEncoding",
    "wrongValue",
    "noCreation",
    "inconsistentValue",
    "resourceUnavailable",
    "commitFailed",
    "undoFailed",
    "authorizationError",
    "notWritable",
    "inconsistentName",
};

std::string error_status_name(long status) {
  if (status >= 0 && status < static_cast<long>(std::size(ERROR_STATUS_NAMES))) {
    return ERROR_STATUS_NAMES[status];
  }
  return fmt::format("error status {}", status);
}

// net-snmp keeps process-wide tables that init_snmp fills; it must run once
// before the first session. MIB files are never read (OIDs stay numeric and
// start-up stays fast), no configuration or persistent files are read or
// written, and the library prints nothing.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
    static char no_mibs[] = "mibs :";
    netsnmp_config_remember(no_mibs);
    snmp_disable_log();
    init_snmp("quelmo");
  });
}

// Parses "1.3.6.1.2.1.1.5.0" (a leading dot is accepted). False for anything
// else, so that a text never reaches net-snmp's MIB-name lookup.
bool parse_oid(std::string_view text, std::vector<oid>& arcs) {
  arcs.clear();
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) return false;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view arc = text.substr(0, dot);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), value);
    if (arc.empty() || ec != std::errc() || end != arc.data() + arc.size() ||
        value > 0xFFFFFFFFul || arcs.size() >= MAX_OID_LEN) {
      return false;
    }
    arcs.push_back(static_cast<oid>(value));
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool is_exception(const netsnmp_variable_list& var) {
  return var.type == SNMP_NOSUCHOBJECT || var.type == SNMP_NOSUCHINSTANCE ||
         var.type == SNMP_ENDOFMIBVIEW;
}

// True when `var` carries on a walk of the subtree `root` whose last row
// read is `previous` (`root` itself before the first row): its name lies
// inside the subtree and after `previous`, and it holds a value rather than
// an exception. A name outside belongs to someone else; an agent must answer
// with increasing names, and one that does not would keep the walk going
// round.
bool continues_walk(const netsnmp_variable_list& var, const std::vector<oid>& root,
                    const std::vector<oid>& previous) {
  if (var.name_length <= root.size() || !std::equal(root.begin(), root.end(), var.name)) {
    return false;
  }
  if (snmp_oid_compare(var.name, var.name_length, previous.data(), previous.size()) <= 0) {
    return false;
  }
  return !is_exception(var);
}

struct SessionCloser {
  void operator()(void* session) const { snmp_sess_close(session); }
};

// An open session; a v3 one also holds its use of the USM user, released
// after the session closes.
struct Session {
  UsmUserUse user;
  std::unique_ptr<void, SessionCloser> handle;

  void* get() const { return handle.get(); }
  explicit operator bool() const { return handle != nullptr; }
};

struct PduFreer {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFreer>;

// Where requests go, how they are secured and how long each waits:
// everything a session is opened with.
struct SnmpTarget {
  std::string address;  // IPv4 or IPv6 text, or a host name
  int port = 161;
  SnmpCredentials credentials;
  double timeout = 5;  // seconds per attempt
  int retries = 1;     // retransmissions after the first attempt
};

// A protocol's OID as net-snmp's tables hold it.
struct ProtocolOid {
  const oid* arcs;
  std::size_t length;
};

template <std::size_t N>
ProtocolOid protocol_oid(const oid (&arcs)[N]) {
  return {arcs, N};
}

ProtocolOid auth_protocol_oid(SnmpAuthProtocol protocol) {
  switch (protocol) {
    case SnmpAuthProtocol::md5:
      return protocol_oid(usmHMACMD5AuthProtocol);
    case SnmpAuthProtocol::sha:
      return protocol_oid(usmHMACSHA1AuthProtocol);
    case SnmpAuthProtocol::sha224:
      return protocol_oid(usmHMAC128SHA224AuthProtocol);
    case SnmpAuthProtocol::sha256:
      return protocol_oid(usmHMAC192SHA256AuthProtocol);
    case SnmpAuthProtocol::sha384:
      return protocol_oid(usmHMAC256SHA384AuthProtocol);
    case SnmpAuthProtocol::sha512:
      return protocol_oid(usmHMAC384SHA512AuthProtocol);
  }
  return protocol_oid(usmHMACSHA1AuthProtocol);
}

ProtocolOid priv_protocol_oid(SnmpPrivProtocol protocol) {
  switch (protocol) {
    case SnmpPrivProtocol::des:
      return protocol_oid(usmDESPrivProtocol);
    case SnmpPrivProtocol::aes128:
      return protocol_oid(usmAESPrivProtocol);
    case SnmpPrivProtocol::aes192:
      return protocol_oid(usmAES192PrivProtocol);
    case SnmpPrivProtocol::aes256:
      return protocol_oid(usmAES256PrivProtocol);
    case SnmpPrivProtocol::aes192_cisco:
      return protocol_oid(usmAES192CiscoPrivProtocol);
    case SnmpPrivProtocol::aes256_cisco:
      return protocol_oid(usmAES256CiscoPrivProtocol);
  }
  return protocol_oid(usmAESPrivProtocol);
}

// Why `credentials` cannot be used, or empty. Caught before any packet is
// sent so that a settings mistake reads as an error, not as a silent agent.
std::string credentials_problem(const SnmpCredentials& credentials) {
  if (credentials.version != SnmpVersion::v3) return {};
  if (credentials.user.empty()) return "an SNMPv3 user name is needed";
  // RFC 3414 asks for at least 8 characters; net-snmp refuses shorter ones.
  const auto too_short = [](const std::string& phrase) { return phrase.size() < USM_LENGTH_P_MIN; };
  if (credentials.level != SnmpSecurityLevel::no_auth_no_priv &&
      too_short(credentials.auth_pass_phrase)) {
    return fmt::format("the authentication pass phrase is shorter than {} characters",
                       USM_LENGTH_P_MIN);
  }
  if (credentials.level == SnmpSecurityLevel::auth_priv &&
      too_short(credentials.priv_pass_phrase)) {
    return fmt::format("the privacy pass phrase is shorter than {} characters", USM_LENGTH_P_MIN);
  }
  return {};
}

// Derives the user's key from `pass_phrase` with the authentication hash
// into `key` (USM localizes and, for the longer ciphers, extends it per
// engine). On failure sets `error` to a text naming `what`, never the pass
// phrase.
bool derive_key(SnmpAuthProtocol hash, const std::string& pass_phrase, std::string_view what,
                u_char* key, std::size_t& key_length, std::string& error) {
  const ProtocolOid hash_oid = auth_protocol_oid(hash);
  const int status = generate_Ku(hash_oid.arcs, static_cast<u_int>(hash_oid.length),
                                 reinterpret_cast<const u_char*>(pass_phrase.data()),
                                 pass_phrase.size(), key, &key_length);
  if (status != SNMPERR_SUCCESS) {
    error = fmt::format("cannot derive the {} key", what);
    return false;
  }
  return true;
}

// Fills the v3 part of `settings` from `credentials`. `user` and `context`
// must outlive the session's opening (net-snmp copies them then).
bool set_v3_security(const SnmpCredentials& credentials, std::string& user, std::string& context,
                     netsnmp_session& settings, std::string& error) {
  settings.version = SNMP_VERSION_3;
  settings.securityModel = SNMP_SEC_MODEL_USM;
  settings.securityName = user.data();
  settings.securityNameLen = user.size();
  settings.contextName = context.data();
  settings.contextNameLen = context.size();
  switch (credentials.level) {
    case SnmpSecurityLevel::no_auth_no_priv:
      settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
      return true;
    case SnmpSecurityLevel::auth_no_priv:
      settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
      break;
    case SnmpSecurityLevel::auth_priv:
      settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      break;
  }
  // The session copies the protocol OIDs when it opens; net-snmp's own
  // tables are only read.
  const ProtocolOid auth = auth_protocol_oid(credentials.auth_protocol);
  settings.securityAuthProto = const_cast<oid*>(auth.arcs);
  settings.securityAuthProtoLen = auth.length;
  settings.securityAuthKeyLen = USM_AUTH_KU_LEN;
  if (!derive_key(credentials.auth_protocol, credentials.auth_pass_phrase, "authentication",
                  settings.securityAuthKey, settings.securityAuthKeyLen, error)) {
    return false;
  }
  if (credentials.level != SnmpSecurityLevel::auth_priv) return true;
  const ProtocolOid priv = priv_protocol_oid(credentials.priv_protocol);
  settings.securityPrivProto = const_cast<oid*>(priv.arcs);
  settings.securityPrivProtoLen = priv.length;
  settings.securityPrivKeyLen = USM_PRIV_KU_LEN;
  return derive_key(credentials.auth_protocol, credentials.priv_pass_phrase, "privacy",
                    settings.securityPrivKey, settings.securityPrivKeyLen, error);
}

// net-snmp's transport text for `address`: "udp:192.0.2.1:161",
// "udp6:[2001:db8::1]:161".
std::string transport_text(const SocketAddress& address, int port) {
  return address.family() == AF_INET6 ? fmt::format("udp6:[{}]:{}", address.host(), port)
                                      : fmt::format("udp:{}:{}", address.host(), port);
}

// The description of the last failure on `session`.
std::string session_error(void* session, int status) {
  if (status == STAT_TIMEOUT) return std::string(TIMEOUT_TEXT);
  char* text = nullptr;
  snmp_sess_error(session, nullptr, nullptr, &text);
  std::string error = text != nullptr && *text != '\0' ? text : "SNMP request failed";
  std::free(text);
  return error;
}

// Opens a v2c or v3 session to `target` (a v3 session first learns the
// agent's engine ID, so a v3 agent that does not answer fails here); on failure returns null and
// sets `error` to the library's description (or "Unknown host (udp:ADDRESS:PORT)", as the library
// words it, for an address that does not resolve).
Session open_session(const SnmpTarget& target, std::string& error) {
  init_library();
  error = credentials_problem(target.credentials);
  if (!error.empty()) return {};
  const auto address = target.port >= 0 && target.port <= 0xFFFF
                           ? socket_address(target.address, static_cast<std::uint16_t>(target.port),
                                            HostNames::resolved)
                           : std::nullopt;
  if (!address) {
    error = fmt::format("Unknown host (udp:{}:{})", target.address, target.port);
    return {};
  }
  std::string peer = transport_text(*address, target.port);
  const SnmpCredentials& credentials = target.credentials;
  std::string community = credentials.community;
  std::string user = credentials.user;
  std::string context = credentials.context;
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.peername = peer.data();
  if (credentials.version == SnmpVersion::v3) {
    if (!set_v3_security(credentials, user, context, settings, error)) return {};
  } else {
    settings.version = SNMP_VERSION_2c;
    settings.community = reinterpret_cast<u_char*>(community.data());
    settings.community_len = community.size();
  }
  settings.timeout = static_cast<long>(std::max(0.0, target.timeout) * 1'000'000);
  settings.retries = std::max(0, target.retries);
  UsmKeyFingerprint fingerprint{};
  if (credentials.version == SnmpVersion::v3) {
    fingerprint = usm_key_fingerprint(settings);
    // The USM user is made below, once the registry allows it: net-snmp
    // would otherwise reuse whatever keys its user list holds for the pair.
    settings.flags |= SNMP_FLAGS_USER_CREATED;
  }
  Session session;
  session.handle.reset(snmp_sess_open(&settings));
  // The session holds its own copy of the keys; leave none on the stack.
  explicit_bzero(settings.securityAuthKey, sizeof settings.securityAuthKey);
  explicit_bzero(settings.securityPrivKey, sizeof settings.securityPrivKey);
  if (!session) {
    char* text = nullptr;
    snmp_error(&settings, nullptr, nullptr, &text);
    error = text != nullptr && *text != '\0' ? text
                                             : "cannot open an SNMP session to " + target.address;
    std::free(text);
    return session;
  }
  if (credentials.version == SnmpVersion::v3) {
    netsnmp_session& opened = *snmp_sess_session(session.get());
    // net-snmp would probe at the first request and make the user there;
    // probing now lets the registry put the right keys in place first.
    opened.flags &= ~SNMP_FLAGS_DONT_PROBE;
    if (!snmpv3_engineID_probe(static_cast<session_list*>(session.get()), &opened)) {
      error = opened.s_snmp_errno == SNMPERR_TIMEOUT ? std::string(TIMEOUT_TEXT)
                                                     : session_error(session.get(), STAT_ERROR);
      return {};
    }
    bool made = false;
    session.user = use_usm_user(opened, fingerprint, made);
    if (!made) {
      error = "SNMPv3: cannot set up the keys of user " + credentials.user;
      return {};
    }
  }
  return session;
}

// Sends `request` (consumed) and waits for the answer.
int exchange(void* session, netsnmp_pdu* request, Pdu& response) {
  netsnmp_pdu* raw = nullptr;
  const int status = snmp_sess_synch_response(session, request, &raw);
  response.reset(raw);
  return status;
}

// The engine of the open v3 `session`, if its engine ID is known. Boots and
// time come from net-snmp's engine-time cache, which every authenticated
// message (and the probe's REPORT) updates.
std::optional<SnmpEngine> engine_of(void* session) {
  const netsnmp_session* opened = snmp_sess_session(session);
  if (opened == nullptr || opened->version != SNMP_VERSION_3 || opened->securityEngineIDLen == 0) {
    return std::nullopt;
  }
  SnmpEngine engine;
  for (std::size_t i = 0; i < opened->securityEngineIDLen; ++i) {
    engine.id += fmt::format("{:02x}", opened->securityEngineID[i]);
  }
  u_int boots = 0;
  u_int time = 0;
  if (get_enginetime(opened->securityEngineID, static_cast<u_int>(opened->securityEngineIDLen),
                     &boots, &time, FALSE) == SNMPERR_SUCCESS) {
    engine.boots = boots;
    engine.time = time;
  }
  return engine;
}

// The start of every walk: `oid_text` read into `root` and a session opened.
// Null, with `result.setup_error` saying why, when either fails.
Session start_walk(const SnmpTarget& target, std::string_view oid_text, std::vector<oid>& root,
                   SnmpWalkResult& result) {
  if (!parse_oid(oid_text, root)) {
    result.setup_error = fmt::format("invalid OID \"{}\"", oid_text);
    return {};
  }
  return open_session(target, result.setup_error);
}

SnmpGetResult get(const SnmpTarget& target, const std::vector<std::string_view>& oids) {
  SnmpGetResult result;
  result.error = credentials_problem(target.credentials);
  if (!result.error.empty()) {
    result.status = SnmpStatus::error;
    return result;
  }
  std::string error;
  Session session = open_session(target, error);
  if (!session) {
    result.status = SnmpStatus::connection_failure;
    result.error = error;
    return result;
  }
  netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GET);
  std::vector<oid> arcs;
  for (const std::string_view text : oids) {
    if (!parse_oid(text, arcs)) {
      snmp_free_pdu(request);
      result.status = SnmpStatus::error;
      result.error = fmt::format("invalid OID \"{}\"", text);
      return result;
    }
    snmp_add_null_var(request, arcs.data(), arcs.size());
  }
  Pdu response;
  const int status = exchange(session.get(), request, response);
  result.engine = engine_of(session.get());
  if (status != STAT_SUCCESS || !response) {
    result.error = v3_failure_text(session.get(), status);
    result.status = result.error.empty() ? SnmpStatus::connection_failure : SnmpStatus::error;
    if (result.error.empty()) result.error = session_error(session.get(), status);
    return result;
  }
  if (response->errstat != SNMP_ERR_NOERROR) {
    result.status = SnmpStatus::error;
    result.error = "SNMP error: " + error_status_name(response->errstat);
    return result;
  }
  note_engine_answered(session.get());
  for (auto* var = response->variables; var != nullptr; var = var->next_variable) {
    result.values.emplace_back(snmp_name_text(*var), snmp_value_text(*var));
  }
  return result;
}

// Records in `result` why a walk's request failed with `status`: a v3
// refusal as `error`, otherwise a time-out as `timed_out`. A time-out is
// looked into only while no row was read (see v3_failure_text).
void note_failure(void* session, int status, SnmpWalkResult& result) {
  if (status == STAT_ERROR || result.rows.empty()) {
    result.error = v3_failure_text(session, status);
  }
  result.timed_out = status == STAT_TIMEOUT && result.error.empty();
}

SnmpWalkResult getnext_walk(const SnmpTarget& target, std::string_view oid_text, int max_rows) {
  SnmpWalkResult result;
  std::vector<oid> root;
  Session session = start_walk(target, oid_text, root, result);
  if (!session) return result;

  std::vector<oid> current = root;
  while (static_cast<int>(result.rows.size()) < max_rows) {
    netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(request, current.data(), current.size());
    Pdu response;
    const int status = exchange(session.get(), request, response);
    if (status != STAT_SUCCESS) {
      note_failure(session.get(), status, result);
      break;
    }
    if (!response || response->errstat != SNMP_ERR_NOERROR) break;
    const netsnmp_variable_list* var = response->variables;
    if (var == nullptr || !continues_walk(*var, root, current)) break;
    result.rows.emplace_back(snmp_name_text(*var), snmp_value_text(*var));
    current.assign(var->name, var->name + var->name_length);
  }
  if (!result.rows.empty()) note_engine_answered(session.get());
  result.engine = engine_of(session.get());
  return result;
}

enum class BulkPass { complete, refused, failed };

// How many rows the next request asks for.
int next_repetitions(int repetitions, int max_rows, int expected_rows, int read) {
  int wanted = std::min(repetitions, max_rows - read);
  if (expected_rows > read) {
    wanted = std::min(wanted, expected_rows - read + 1);
  } else if (expected_rows == 0 && read == 0) {
    wanted = std::min(wanted, 10);
  }
  return std::max(wanted, 1);
}

// One GETBULK walk of the subtree `root` with `repetitions` rows a request
// at most. `refused` when the agent will not serve GETBULK this way.
BulkPass bulk_pass(void* session, const std::vector<oid>& root, int max_rows, int repetitions,
                   int expected_rows, SnmpWalkResult& result) {
  std::vector<oid> current = root;
  while (static_cast<int>(result.rows.size()) < max_rows) {
    const int wanted = next_repetitions(repetitions, max_rows, expected_rows,
                                        static_cast<int>(result.rows.size()));
    netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GETBULK);
    request->non_repeaters = 0;
    request->max_repetitions = wanted;
    snmp_add_null_var(request, current.data(), current.size());
    Pdu response;
    const int status = exchange(session, request, response);
    if (status == STAT_TIMEOUT || status == STAT_ERROR) {
      note_failure(session, status, result);
      // Another pass would meet the same refusal or silence.
      if (result.timed_out || !result.error.empty()) return BulkPass::failed;
    }
    if (status != STAT_SUCCESS || !response || response->errstat != SNMP_ERR_NOERROR) {
      return BulkPass::refused;
    }
    const netsnmp_variable_list* var = response->variables;
    if (var == nullptr) return BulkPass::complete;
    for (; var != nullptr; var = var->next_variable) {
      if (!continues_walk(*var, root, current)) return BulkPass::complete;
      result.rows.emplace_back(snmp_name_text(*var), snmp_value_text(*var));
      current.assign(var->name, var->name + var->name_length);
      if (static_cast<int>(result.rows.size()) >= max_rows) return BulkPass::complete;
    }
  }
  return BulkPass::complete;
}

SnmpWalkResult bulk_walk(const SnmpTarget& target, std::string_view oid_text, int max_rows,
                         int max_repetitions, int expected_rows) {
  SnmpWalkResult result;
  {
    std::vector<oid> root;
    Session session = start_walk(target, oid_text, root, result);
    if (!session) return result;
    for (int repetitions : {max_repetitions, std::min(max_repetitions, 10), 1}) {
      if (repetitions < 1) continue;
      result.rows.clear();
      if (bulk_pass(session.get(), root, max_rows, repetitions, expected_rows, result) !=
          BulkPass::refused) {
        if (!result.rows.empty()) note_engine_answered(session.get());
        result.engine = engine_of(session.get());
        return result;
      }
    }
  }
  return getnext_walk(target, oid_text, max_rows);
}

}  // namespace

SnmpGetResult async_get(const std::string& ip, const SnmpCredentials& credentials,
                        const std::vector<std::string_view>& oids, int port, double timeout,
                        int retries) {
  return get({ip, port, credentials, timeout, retries}, oids);
}

SnmpGetResult async_get(const std::string& ip, const std::string& community,
                        const std::vector<std::string_view>& oids, int port, double timeout,
                        int retries) {
  return async_get(ip, SnmpCredentials::v2c(community), oids, port, timeout, retries);
}

SnmpWalkResult async_walk(const std::string& ip, const SnmpCredentials& credentials,
                          std::string_view oid_text, int port, double timeout, int retries,
                          int max_rows) {
  return getnext_walk({ip, port, credentials, timeout, retries}, oid_text, max_rows);
}

SnmpWalkResult async_walk(const std::string& ip, const std::string& community,
                          std::string_view oid_text, int port, double timeout, int retries,
                          int max_rows) {
  return async_walk(ip, SnmpCredentials::v2c(community), oid_text, port, timeout, retries,
                    max_rows);
}

SnmpWalkResult async_bulk_walk(const std::string& ip, const SnmpCredentials& credentials,
                               std::string_view oid_text, int port, double timeout, int retries,
                               int max_rows, int max_repetitions, int expected_rows) {
  return bulk_walk({ip, port, credentials, timeout, retries}, oid_text, max_rows, max_repetitions,
                   expected_rows);
}

SnmpWalkResult async_bulk_walk(const std::string& ip, const std::string& community,
                               std::string_view oid_text, int port, double timeout, int retries,
                               int max_rows, int max_repetitions, int expected_rows) {
  return async_bulk_walk(ip, SnmpCredentials::v2c(community), oid_text, port, timeout, retries,
                         max_rows, max_repetitions, expected_rows);
}

}  // namespace quelmo
