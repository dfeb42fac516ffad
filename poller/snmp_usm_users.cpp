#include "poller/snmp_usm_users.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpusm.h>
// clang-format on

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quelmo {
namespace {

struct PairState {
  UsmKeyFingerprint fingerprint{};
  bool made = false;  // net-snmp holds a user made from `fingerprint`
  int users = 0;      // sessions using it now
  int waiting = 0;    // sessions waiting to put in other keys
};

std::mutex pairs_mutex;
std::condition_variable pair_freed;
// (engine ID bytes, user name) -> state. Kept for the life of the process:
// one entry per switch and user name met.
std::map<std::pair<std::string, std::string>, PairState> pairs;

// Replaces net-snmp's user of `session`'s pair by one made from the
// session's keys. REQUIRES: pairs_mutex held, nobody uses the pair.
bool remake_user(snmp_session& session) {
  const std::string name(session.securityName, session.securityNameLen);
  if (usmUser* old =
          usm_get_user(session.securityEngineID, session.securityEngineIDLen, name.c_str())) {
    usm_remove_user(old);
    usm_free_user(old);
  }
  session.flags &= ~SNMP_FLAGS_USER_CREATED;
  return usm_create_user_from_session(&session) == SNMPERR_SUCCESS &&
         usm_get_user(session.securityEngineID, session.securityEngineIDLen, name.c_str()) !=
             nullptr;
}

void append(std::vector<unsigned char>& out, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  out.insert(out.end(), bytes, bytes + length);
}

}  // namespace

UsmKeyFingerprint usm_key_fingerprint(const snmp_session& settings) {
  std::vector<unsigned char> material;
  append(material, &settings.securityLevel, sizeof settings.securityLevel);
  if (settings.securityLevel != SNMP_SEC_LEVEL_NOAUTH) {
    append(material, &settings.securityAuthProtoLen, sizeof settings.securityAuthProtoLen);
    append(material, settings.securityAuthProto, settings.securityAuthProtoLen * sizeof(oid));
    append(material, settings.securityAuthKey, settings.securityAuthKeyLen);
  }
  if (settings.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
    append(material, &settings.securityPrivProtoLen, sizeof settings.securityPrivProtoLen);
    append(material, settings.securityPrivProto, settings.securityPrivProtoLen * sizeof(oid));
    append(material, settings.securityPrivKey, settings.securityPrivKeyLen);
  }
  UsmKeyFingerprint fingerprint{};
  std::size_t length = fingerprint.size();
  sc_hash(usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol), material.data(),
          material.size(), fingerprint.data(), &length);
  explicit_bzero(material.data(), material.size());
  return fingerprint;
}

UsmUserUse::UsmUserUse(std::string engine_id, std::string name)
    : engine_id_(std::move(engine_id)), name_(std::move(name)), held_(true) {}

UsmUserUse::UsmUserUse(UsmUserUse&& other) noexcept
    : engine_id_(std::move(other.engine_id_)),
      name_(std::move(other.name_)),
      held_(std::exchange(other.held_, false)) {}

UsmUserUse& UsmUserUse::operator=(UsmUserUse&& other) noexcept {
  if (this != &other) {
    release();
    engine_id_ = std::move(other.engine_id_);
    name_ = std::move(other.name_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

UsmUserUse::~UsmUserUse() { release(); }

void UsmUserUse::release() {
  if (!held_) return;
  held_ = false;
  const std::lock_guard lock(pairs_mutex);
  PairState& state = pairs[{engine_id_, name_}];
  if (--state.users == 0 && state.waiting > 0) pair_freed.notify_all();
}

UsmUserUse use_usm_user(snmp_session& session, const UsmKeyFingerprint& fingerprint, bool& made) {
  std::string engine_id(reinterpret_cast<const char*>(session.securityEngineID),
                        session.securityEngineIDLen);
  std::string name(session.securityName, session.securityNameLen);
  std::unique_lock lock(pairs_mutex);
  PairState& state = pairs[{engine_id, name}];
  // Sessions with the keys in place join those using them, unless another
  // session already waits to put in its own: then they queue behind it, so
  // that steady polling with one set of keys cannot starve a change.
  bool queued = false;
  while (true) {
    const bool ours = state.made && state.fingerprint == fingerprint;
    if (ours && (state.users == 0 || state.waiting == 0 || queued)) break;
    if (state.users == 0) {
      state.made = remake_user(session);
      state.fingerprint = fingerprint;
      if (!state.made) {
        made = false;
        return {};
      }
      break;
    }
    ++state.waiting;
    queued = true;
    pair_freed.wait(lock);
    --state.waiting;
  }
  ++state.users;
  made = true;
  return UsmUserUse(std::move(engine_id), std::move(name));
}

}  // namespace quelmo
