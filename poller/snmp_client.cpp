#include "poller/snmp_client.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/socket_address.h"
#include "poller/snmp_value_text.h"

namespace quelmo {
namespace {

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
using Session = std::unique_ptr<void, SessionCloser>;

struct PduFreer {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduFreer>;

// Where requests go and how long each waits: everything a session is
// opened with, so that another security model is added here alone.
struct SnmpTarget {
  std::string address;  // IPv4 or IPv6 text, or a host name
  int port = 161;
  std::string community;
  double timeout = 5;  // seconds per attempt
  int retries = 1;     // retransmissions after the first attempt
};

// net-snmp's transport text for `address`: "udp:192.0.2.1:161",
// "udp6:[2001:db8::1]:161".
std::string transport_text(const SocketAddress& address, int port) {
  return address.family() == AF_INET6 ? fmt::format("udp6:[{}]:{}", address.host(), port)
                                      : fmt::format("udp:{}:{}", address.host(), port);
}

// Opens a v2c session to `target`; on failure returns null and sets `error`
// to the library's description (or "Unknown host (udp:ADDRESS:PORT)", as
// the library words it, for an address that does not resolve).
Session open_session(const SnmpTarget& target, std::string& error) {
  init_library();
  const auto address = target.port >= 0 && target.port <= 0xFFFF
                           ? socket_address(target.address, static_cast<std::uint16_t>(target.port),
                                            HostNames::resolved)
                           : std::nullopt;
  if (!address) {
    error = fmt::format("Unknown host (udp:{}:{})", target.address, target.port);
    return nullptr;
  }
  std::string peer = transport_text(*address, target.port);
  std::string community = target.community;
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  settings.peername = peer.data();
  settings.community = reinterpret_cast<u_char*>(community.data());
  settings.community_len = community.size();
  settings.timeout = static_cast<long>(std::max(0.0, target.timeout) * 1'000'000);
  settings.retries = std::max(0, target.retries);
  Session session(snmp_sess_open(&settings));
  if (!session) {
    char* text = nullptr;
    snmp_error(&settings, nullptr, nullptr, &text);
    error = text != nullptr && *text != '\0' ? text
                                             : "cannot open an SNMP session to " + target.address;
    std::free(text);
  }
  return session;
}

// The description of the last failure on `session`.
std::string session_error(void* session, int status) {
  if (status == STAT_TIMEOUT) return "No SNMP response received before timeout";
  char* text = nullptr;
  snmp_sess_error(session, nullptr, nullptr, &text);
  std::string error = text != nullptr && *text != '\0' ? text : "SNMP request failed";
  std::free(text);
  return error;
}

// Sends `request` (consumed) and waits for the answer.
int exchange(void* session, netsnmp_pdu* request, Pdu& response) {
  netsnmp_pdu* raw = nullptr;
  const int status = snmp_sess_synch_response(session, request, &raw);
  response.reset(raw);
  return status;
}

// The start of every walk: `oid_text` read into `root` and a session opened.
// Null, with `result.setup_error` saying why, when either fails.
Session start_walk(const SnmpTarget& target, std::string_view oid_text, std::vector<oid>& root,
                   SnmpWalkResult& result) {
  if (!parse_oid(oid_text, root)) {
    result.setup_error = fmt::format("invalid OID \"{}\"", oid_text);
    return nullptr;
  }
  return open_session(target, result.setup_error);
}

SnmpGetResult get(const SnmpTarget& target, const std::vector<std::string_view>& oids) {
  SnmpGetResult result;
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
  if (status != STAT_SUCCESS || !response) {
    result.status = SnmpStatus::connection_failure;
    result.error = session_error(session.get(), status);
    return result;
  }
  if (response->errstat != SNMP_ERR_NOERROR) {
    result.status = SnmpStatus::error;
    result.error = "SNMP error: " + error_status_name(response->errstat);
    return result;
  }
  for (auto* var = response->variables; var != nullptr; var = var->next_variable) {
    result.values.emplace_back(snmp_name_text(*var), snmp_value_text(*var));
  }
  return result;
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
    result.timed_out = status == STAT_TIMEOUT;
    if (status != STAT_SUCCESS || !response || response->errstat != SNMP_ERR_NOERROR) break;
    const netsnmp_variable_list* var = response->variables;
    if (var == nullptr || !continues_walk(*var, root, current)) break;
    result.rows.emplace_back(snmp_name_text(*var), snmp_value_text(*var));
    current.assign(var->name, var->name + var->name_length);
  }
  return result;
}

enum class BulkPass { complete, refused };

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
    result.timed_out = status == STAT_TIMEOUT;
    if (result.timed_out) return BulkPass::complete;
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
      if (bulk_pass(session.get(), root, max_rows, repetitions, expected_rows, result) ==
          BulkPass::complete) {
        return result;
      }
    }
  }
  return getnext_walk(target, oid_text, max_rows);
}

}  // namespace

SnmpGetResult async_get(const std::string& ip, const std::string& community,
                        const std::vector<std::string_view>& oids, int port, double timeout,
                        int retries) {
  return get({ip, port, community, timeout, retries}, oids);
}

SnmpWalkResult async_walk(const std::string& ip, const std::string& community,
                          std::string_view oid_text, int port, double timeout, int retries,
                          int max_rows) {
  return getnext_walk({ip, port, community, timeout, retries}, oid_text, max_rows);
}

SnmpWalkResult async_bulk_walk(const std::string& ip, const std::string& community,
                               std::string_view oid_text, int port, double timeout, int retries,
                               int max_rows, int max_repetitions, int expected_rows) {
  return bulk_walk({ip, port, community, timeout, retries}, oid_text, max_rows, max_repetitions,
                   expected_rows);
}

}  // namespace quelmo
