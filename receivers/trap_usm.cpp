/*
 * Provides the SNMPv3 user-based security steps for the receiver: key localization, digest checks,
 * decryption, per-engine time windows and sealing of responses. UsmKeys::keys derives and caches
 * localized authentication and privacy keys by a fingerprint of the credentials and engine ID.
 * open_usm_message uses those keys to check user, level and digest and then decrypt;
 * seal_usm_message uses them to encrypt and sign with our own engine ID. Key derivation and DES go
 * through net-snmp, HMAC and AES through OpenSSL, and temporary key buffers are wiped with
 * OPENSSL_cleanse.
 */
#include "receivers/trap_usm.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/scapi.h>
#include <net-snmp/library/transform_oids.h>
// clang-format on
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quelmo {
namespace {

constexpr std::size_t MAX_KEY = 64;  // SHA-512's output, the longest
// Enough localized keys for every switch of a large network; past it the
// cache starts again rather than grow.
constexpr std::size_t MAX_CACHED_KEYS = 4096;

// mac_length is how many leading HMAC bytes go on the wire; hash_oid names the same digest to
// net-snmp for key derivation.
struct AuthAlgorithm {
  const EVP_MD* (*digest)();
  std::size_t mac_length;  // bytes of msgAuthenticationParameters
  const oid* hash_oid;
  std::size_t hash_oid_length;
};

// For each protocol: the OpenSSL digest, the truncated MAC length (12 bytes for MD5 and SHA-1, up
// to 48 for SHA-512) and net-snmp's 10-arc protocol OID.
AuthAlgorithm auth_algorithm(SnmpAuthProtocol protocol) {
  switch (protocol) {
    case SnmpAuthProtocol::md5:
      return {EVP_md5, 12, usmHMACMD5AuthProtocol, 10};
    case SnmpAuthProtocol::sha:
      return {EVP_sha1, 12, usmHMACSHA1AuthProtocol, 10};
    case SnmpAuthProtocol::sha224:
      return {EVP_sha224, 16, usmHMAC128SHA224AuthProtocol, 10};
    case SnmpAuthProtocol::sha256:
      return {EVP_sha256, 24, usmHMAC192SHA256AuthProtocol, 10};
    case SnmpAuthProtocol::sha384:
      return {EVP_sha384, 32, usmHMAC256SHA384AuthProtocol, 10};
    case SnmpAuthProtocol::sha512:
      return {EVP_sha512, 48, usmHMAC384SHA512AuthProtocol, 10};
  }
  // Reached only for a value outside the enumerators; it falls back to SHA-1.
  return {EVP_sha1, 12, usmHMACSHA1AuthProtocol, 10};
}

// The key bytes each privacy protocol needs; privacy_key cuts or extends the localized key to this
// length.
std::size_t priv_key_length(SnmpPrivProtocol protocol) {
  switch (protocol) {
    case SnmpPrivProtocol::des:  // 8 bytes of key, 8 of pre-IV
    case SnmpPrivProtocol::aes128:
      return 16;
    case SnmpPrivProtocol::aes192:
    case SnmpPrivProtocol::aes192_cisco:
      return 24;
    case SnmpPrivProtocol::aes256:
    case SnmpPrivProtocol::aes256_cisco:
      return 32;
  }
  // Fallback for a value outside the enumerators.
  return 16;
}

// net-snmp's name of the key extension each longer cipher uses.
int extension_type(SnmpPrivProtocol protocol) {
  switch (protocol) {
    case SnmpPrivProtocol::aes192:
      return USM_CREATE_USER_PRIV_AES192;
    case SnmpPrivProtocol::aes256:
      return USM_CREATE_USER_PRIV_AES256;
    case SnmpPrivProtocol::aes192_cisco:
      return USM_CREATE_USER_PRIV_AES192_CISCO;
    case SnmpPrivProtocol::aes256_cisco:
      return USM_CREATE_USER_PRIV_AES256_CISCO;
    default:
      return USM_CREATE_USER_PRIV_AES;
  }
}

// The pass phrase's key localized to `engine_id` (RFC 3414 A.2), or empty
// when net-snmp refuses (a pass phrase it deems too short).
std::string localized_key(const AuthAlgorithm& hash, const std::string& pass_phrase,
                          std::string_view engine_id) {
  // Two net-snmp steps: Ku from the pass phrase, then Kul from Ku and the engine ID. The key's
  // length is what generate_kul reports, at most MAX_KEY. Once Ku is made, both stack buffers are
  // wiped on every path.
  u_char ku[MAX_KEY];
  std::size_t ku_length = sizeof ku;
  if (generate_Ku(hash.hash_oid, static_cast<u_int>(hash.hash_oid_length),
                  reinterpret_cast<const u_char*>(pass_phrase.data()), pass_phrase.size(), ku,
                  &ku_length) != SNMPERR_SUCCESS) {
    return {};
  }
  u_char kul[MAX_KEY];
  std::size_t kul_length = sizeof kul;
  const int status = generate_kul(hash.hash_oid, static_cast<u_int>(hash.hash_oid_length),
                                  reinterpret_cast<const u_char*>(engine_id.data()),
                                  engine_id.size(), ku, ku_length, kul, &kul_length);
  OPENSSL_cleanse(ku, sizeof ku);
  std::string key = status == SNMPERR_SUCCESS
                        ? std::string(reinterpret_cast<const char*>(kul), kul_length)
                        : std::string();
  OPENSSL_cleanse(kul, sizeof kul);
  return key;
}

// A localized privacy key cut or extended to the cipher's length; empty
// when it cannot be made.
std::string privacy_key(const AuthAlgorithm& hash, SnmpPrivProtocol protocol, std::string kul,
                        std::string_view engine_id) {
  // Worked: a 20-byte SHA-1 Kul is cut to 16 bytes for AES-128 or DES and extended for AES-256,
  // which needs 32. A 16-byte MD5 Kul already needs extending for AES-192.
  const std::size_t needed = priv_key_length(protocol);
  if (kul.empty()) return {};
  if (kul.size() >= needed) return kul.substr(0, needed);
  // The extension may reallocate the buffer it is given: it must come from malloc.
  std::size_t length = kul.size();
  // MAX_KEY bytes hold any needed length, which is at most 32.
  auto* buffer = static_cast<u_char*>(std::malloc(MAX_KEY));
  if (buffer == nullptr) return {};
  std::memcpy(buffer, kul.data(), length);
  // Copied because the extension takes a non-const pointer.
  std::string engine(engine_id);
  const int status =
      netsnmp_extend_kul(static_cast<u_int>(needed), const_cast<oid*>(hash.hash_oid),
                         static_cast<u_int>(hash.hash_oid_length), extension_type(protocol),
                         reinterpret_cast<u_char*>(engine.data()),
                         static_cast<u_int>(engine.size()), &buffer, &length, MAX_KEY);
  std::string key;
  // An extension that yields fewer than the needed bytes gives an empty key. open_usm_message
  // reports that as undecryptable, and seal_usm_message then returns an empty message.
  if (status == SNMPERR_SUCCESS && length >= needed) {
    key.assign(reinterpret_cast<const char*>(buffer), needed);
  }
  OPENSSL_cleanse(buffer, length);
  std::free(buffer);
  return key;
}

// The cache key covers everything the localized keys depend on, plus the level; the user name is
// not part of it. Pass phrases enter only through SHA-256, so the map keeps none of them.
std::array<unsigned char, 32> fingerprint(const SnmpCredentials& credentials,
                                          std::string_view engine_id) {
  std::array<unsigned char, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  const auto add = [&](std::string_view part) {
    // Length first, so that no two different inputs run together alike.
    const std::uint64_t size = part.size();
    // The length is hashed as a native 8-byte integer, so ("ab", "c") and ("a", "bc") give
    // different digests.
    EVP_DigestUpdate(context.get(), &size, sizeof size);
    EVP_DigestUpdate(context.get(), part.data(), part.size());
  };
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  add(to_text(credentials.level));
  add(to_text(credentials.auth_protocol));
  add(credentials.auth_pass_phrase);
  add(to_text(credentials.priv_protocol));
  add(credentials.priv_pass_phrase);
  add(engine_id);
  EVP_DigestFinal_ex(context.get(), digest.data(), nullptr);
  return digest;
}

bool digest_matches(std::string_view datagram, const UsmHeader& usm, const AuthAlgorithm& hash,
                    const std::string& key) {
  // The field must be exactly the protocol's MAC length and lie inside the datagram; otherwise the
  // memset below would write past the copy.
  if (key.empty() || usm.auth_parameters.size() != hash.mac_length) return false;
  if (usm.auth_parameters_offset + hash.mac_length > datagram.size()) return false;
  // The digest covers the whole message with its own field zeroed.
  std::string zeroed(datagram);
  std::memset(zeroed.data() + usm.auth_parameters_offset, 0, hash.mac_length);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (HMAC(hash.digest(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(zeroed.data()), zeroed.size(), mac,
           &mac_length) == nullptr ||
      mac_length < hash.mac_length) {
    return false;
  }
  // Compares only the first mac_length bytes of the full HMAC, in constant time.
  return CRYPTO_memcmp(mac, usm.auth_parameters.data(), hash.mac_length) == 0;
}

bool decrypt_aes(const UsmHeader& usm, const std::string& key, std::string& plaintext) {
  // Negative boots or time cannot go into the 32-bit IV fields, and a salt other than 8 bytes is
  // refused.
  if (usm.priv_parameters.size() != 8 || usm.engine_boots < 0 || usm.engine_time < 0) return false;
  // IV: engine boots and time (32 bits each, big-endian), then the salt (RFC 3826 3.1.2.1).
  unsigned char iv[16];
  for (int i = 0; i < 4; ++i) {
    iv[i] = static_cast<unsigned char>(usm.engine_boots >> (24 - 8 * i));
    iv[4 + i] = static_cast<unsigned char>(usm.engine_time >> (24 - 8 * i));
  }
  std::memcpy(iv + 8, usm.priv_parameters.data(), 8);
  // The cipher follows the key length: 32 bytes means AES-256, 24 means AES-192, anything else
  // AES-128. All three use CFB-128, which needs no padding, so plaintext and ciphertext are the
  // same length.
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cfb128()
                             : key.size() == 24 ? EVP_aes_192_cfb128()
                                                : EVP_aes_128_cfb128();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  plaintext.assign(usm.scoped_pdu.size(), '\0');
  int written = 0, final_written = 0;
  // Each step short-circuits; a total output length that differs from the input also fails.
  return context &&
         EVP_DecryptInit_ex(context.get(), cipher, nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), iv) &&
         EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()),
                           &written, reinterpret_cast<const unsigned char*>(usm.scoped_pdu.data()),
                           static_cast<int>(usm.scoped_pdu.size())) &&
         EVP_DecryptFinal_ex(context.get(),
                             reinterpret_cast<unsigned char*>(plaintext.data()) + written,
                             &final_written) &&
         static_cast<std::size_t>(written + final_written) == plaintext.size();
}

// DES through net-snmp: OpenSSL 3 keeps single DES in its legacy provider,
// which the library works around for us.
bool decrypt_des(const UsmHeader& usm, const std::string& key, std::string& plaintext) {
  // DES works on 8-byte blocks, so the ciphertext must be a non-empty multiple of 8.
  if (usm.priv_parameters.size() != 8 || usm.scoped_pdu.empty() || usm.scoped_pdu.size() % 8 != 0) {
    return false;
  }
  // IV: the pre-IV (second half of the key) XOR the salt (RFC 3414 8.1.1.1).
  u_char iv[8];
  // Reads key bytes 8 to 15, so the key must be the 16 bytes that priv_key_length gives DES.
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<u_char>(key[8 + i] ^ usm.priv_parameters[i]);
  // Copies because sc_decrypt takes non-const buffers; the key copy is wiped afterwards.
  std::string key_copy = key, ciphertext = usm.scoped_pdu;
  plaintext.assign(ciphertext.size(), '\0');
  std::size_t length = plaintext.size();
  const int status = sc_decrypt(usmDESPrivProtocol, 10, reinterpret_cast<u_char*>(key_copy.data()),
                                static_cast<u_int>(key_copy.size()), iv, sizeof iv,
                                reinterpret_cast<u_char*>(ciphertext.data()),
                                static_cast<u_int>(ciphertext.size()),
                                reinterpret_cast<u_char*>(plaintext.data()), &length);
  OPENSSL_cleanse(key_copy.data(), key_copy.size());
  // length is what sc_decrypt reports; it is checked against the buffer before resizing.
  if (status != SNMPERR_SUCCESS || length > plaintext.size()) return false;
  plaintext.resize(length);
  return true;
}

// The HMAC of `message`, cut to the protocol's length; empty on failure.
std::string message_mac(std::string_view message, const AuthAlgorithm& hash,
                        const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (key.empty() ||
      HMAC(hash.digest(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &mac_length) == nullptr ||
      mac_length < hash.mac_length) {
    return {};
  }
  // Keeps the first mac_length bytes, the same part digest_matches compares.
  return std::string(reinterpret_cast<const char*>(mac), hash.mac_length);
}

// Uses the same IV layout as decrypt_aes, built from our boots and time and a fresh 8-byte salt.
bool encrypt_aes(std::string_view plaintext, const std::string& key, std::int64_t boots,
                 std::int64_t engine_time, const std::string& salt, std::string& ciphertext) {
  unsigned char iv[16];
  for (int i = 0; i < 4; ++i) {
    iv[i] = static_cast<unsigned char>(boots >> (24 - 8 * i));
    iv[4 + i] = static_cast<unsigned char>(engine_time >> (24 - 8 * i));
  }
  std::memcpy(iv + 8, salt.data(), 8);
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cfb128()
                             : key.size() == 24 ? EVP_aes_192_cfb128()
                                                : EVP_aes_128_cfb128();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  ciphertext.assign(plaintext.size(), '\0');
  int written = 0, final_written = 0;
  return context &&
         EVP_EncryptInit_ex(context.get(), cipher, nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), iv) &&
         EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(ciphertext.data()),
                           &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) &&
         EVP_EncryptFinal_ex(context.get(),
                             reinterpret_cast<unsigned char*>(ciphertext.data()) + written,
                             &final_written) &&
         static_cast<std::size_t>(written + final_written) == ciphertext.size();
}

bool encrypt_des(std::string_view plaintext, const std::string& key, const std::string& salt,
                 std::string& ciphertext) {
  u_char iv[8];
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<u_char>(key[8 + i] ^ salt[i]);
  std::string padded(plaintext);
  // Zero-pads to a multiple of 8: a 45-byte PDU becomes 48.
  padded.resize((padded.size() + 7) / 8 * 8, '\0');
  std::string key_copy = key;
  ciphertext.assign(padded.size(), '\0');
  std::size_t length = ciphertext.size();
  const int status =
      sc_encrypt(usmDESPrivProtocol, 10, reinterpret_cast<u_char*>(key_copy.data()),
                 static_cast<u_int>(key_copy.size()), iv, sizeof iv,
                 reinterpret_cast<const u_char*>(padded.data()), static_cast<u_int>(padded.size()),
                 reinterpret_cast<u_char*>(ciphertext.data()), &length);
  OPENSSL_cleanse(key_copy.data(), key_copy.size());
  if (status != SNMPERR_SUCCESS || length > ciphertext.size()) return false;
  ciphertext.resize(length);
  return true;
}

}  // namespace

std::string_view to_text(UsmCheck check) {
  switch (check) {
    case UsmCheck::ok:
      return "ok";
    case UsmCheck::wrong_user:
      return "unknown user";
    case UsmCheck::wrong_level:
      return "wrong security level";
    case UsmCheck::bad_digest:
      return "wrong digest";
    case UsmCheck::undecryptable:
      return "cannot be decrypted";
  }
  return "?";
}

// Returns a reference into the cache, valid only until a later call clears it; each caller here
// uses it within one call.
const UsmKeys::Localized& UsmKeys::keys(const SnmpCredentials& credentials,
                                        std::string_view engine_id) {
  const auto id = fingerprint(credentials, engine_id);
  if (const auto found = cache_.find(id); found != cache_.end()) return found->second;
  // At 4096 entries the whole cache is dropped and rebuilt on demand, which bounds memory without
  // any eviction order.
  if (cache_.size() >= MAX_CACHED_KEYS) cache_.clear();
  const AuthAlgorithm hash = auth_algorithm(credentials.auth_protocol);
  Localized keys;
  keys.auth = localized_key(hash, credentials.auth_pass_phrase, engine_id);
  // Only authPriv needs a privacy key. It is localized from the privacy pass phrase with the auth
  // protocol's hash.
  if (credentials.level == SnmpSecurityLevel::auth_priv) {
    keys.priv =
        privacy_key(hash, credentials.priv_protocol,
                    localized_key(hash, credentials.priv_pass_phrase, engine_id), engine_id);
  }
  // Failed derivations are cached too, as empty keys, until the cache is cleared.
  return cache_.emplace(id, std::move(keys)).first->second;
}

bool UsmTimeliness::accept(const std::string& engine_id, std::int64_t boots,
                           std::int64_t engine_time, Time now) {
  // Boots must lie in [0, MAX_BOOTS) and time must be non-negative.
  if (boots < 0 || boots >= MAX_BOOTS || engine_time < 0) return false;
  const auto found = engines_.find(engine_id);
  if (found == engines_.end()) {
    // The first message from an engine is accepted and sets its clock. The map is cleared at
    // MAX_CACHED_KEYS entries, like the key cache.
    if (engines_.size() >= MAX_CACHED_KEYS) engines_.clear();
    engines_.emplace(engine_id, EngineClock{boots, engine_time, now});
    return true;
  }
  EngineClock& clock = found->second;
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - clock.seen).count();
  // Worked: a recorded time of 500, seen 100 seconds ago, gives an expected time of 600. A message
  // with the same boots must then carry at least 600 - WINDOW_SECONDS.
  const std::int64_t expected_time = clock.time + elapsed;
  if (boots < clock.boots) return false;
  if (boots == clock.boots && engine_time < expected_time - WINDOW_SECONDS) return false;
  // The record only moves forward. A higher boots count is always accepted and recorded, and a
  // time beyond expected_time resets the reference; a message inside the window but older than
  // expected is accepted without changing it.
  if (boots > clock.boots || engine_time > expected_time) clock = {boots, engine_time, now};
  return true;
}

UsmCheck open_usm_message(std::string_view datagram, const UsmHeader& usm,
                          const SnmpCredentials& credentials, UsmKeys& keys,
                          std::string& scoped_pdu) {
  if (usm.user != credentials.user) return UsmCheck::wrong_user;
  // Checks run in the order user, level, digest, decryption. The level implied by the message
  // flags must equal the configured one exactly, so a higher level is refused too.
  const SnmpSecurityLevel level = usm.encrypted       ? SnmpSecurityLevel::auth_priv
                                  : usm.authenticated ? SnmpSecurityLevel::auth_no_priv
                                                      : SnmpSecurityLevel::no_auth_no_priv;
  if (level != credentials.level) return UsmCheck::wrong_level;
  if (level == SnmpSecurityLevel::no_auth_no_priv) {
    scoped_pdu = usm.scoped_pdu;
    return UsmCheck::ok;
  }
  // Keys are localized to the message's engine ID: the sender's for a trap, ours for an inform.
  const UsmKeys::Localized& localized = keys.keys(credentials, usm.engine_id);
  if (!digest_matches(datagram, usm, auth_algorithm(credentials.auth_protocol), localized.auth)) {
    return UsmCheck::bad_digest;
  }
  if (level == SnmpSecurityLevel::auth_no_priv) {
    scoped_pdu = usm.scoped_pdu;
    return UsmCheck::ok;
  }
  // An empty privacy key, from a failed derivation, is reported as undecryptable without trying to
  // decrypt.
  if (localized.priv.empty()) return UsmCheck::undecryptable;
  const bool decrypted = credentials.priv_protocol == SnmpPrivProtocol::des
                             ? decrypt_des(usm, localized.priv, scoped_pdu)
                             : decrypt_aes(usm, localized.priv, scoped_pdu);
  return decrypted ? UsmCheck::ok : UsmCheck::undecryptable;
}

std::string seal_usm_message(std::string_view scoped_pdu, const UsmHeader& request,
                             const SnmpCredentials& credentials, UsmKeys& keys,
                             std::string_view engine_id, std::int64_t boots,
                             std::int64_t engine_time) {
  UsmHeader header;
  header.message_id = request.message_id;
  header.max_size = 65507;  // the largest UDP payload over IPv4
  // The flags come from the configured level, not from the request's.
  header.authenticated = credentials.level != SnmpSecurityLevel::no_auth_no_priv;
  header.encrypted = credentials.level == SnmpSecurityLevel::auth_priv;
  header.engine_id = engine_id;
  header.engine_boots = boots;
  header.engine_time = engine_time;
  header.user = request.user;
  // noAuthNoPriv responses need no keys.
  if (!header.authenticated) return encode_v3_message(header, scoped_pdu);

  const AuthAlgorithm hash = auth_algorithm(credentials.auth_protocol);
  const UsmKeys::Localized& localized = keys.keys(credentials, engine_id);
  std::string data(scoped_pdu);
  if (header.encrypted) {
    // A fresh salt for every message, so no two share an IV.
    header.priv_parameters.assign(8, '\0');
    // A failed salt, a missing privacy key or a failed encryption each make the result empty,
    // which send logs as an unanswered inform.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(header.priv_parameters.data()), 8) != 1) {
      return {};
    }
    if (localized.priv.empty()) return {};
    const bool encrypted =
        credentials.priv_protocol == SnmpPrivProtocol::des
            ? encrypt_des(scoped_pdu, localized.priv, header.priv_parameters, data)
            : encrypt_aes(scoped_pdu, localized.priv, boots, engine_time, header.priv_parameters,
                          data);
    if (!encrypted) return {};
  }
  // Zeros of the MAC's length fill the field, so the encoding's size and layout are final before
  // signing; the HMAC is computed over this zeroed message.
  header.auth_parameters.assign(hash.mac_length, '\0');
  std::string message = encode_v3_message(header, data);
  // Find the zeroed digest field as a reader sees it, then sign over it.
  std::string error;
  // Decoding our own message finds the field's offset the same way digest_matches finds it on
  // input; the MAC then overwrites the zeros in place.
  const auto encoded = decode_snmp_datagram(message, error);
  const std::string mac = message_mac(message, hash, localized.auth);
  if (!encoded || !encoded->usm || mac.empty()) return {};
  message.replace(encoded->usm->auth_parameters_offset, mac.size(), mac);
  return message;
}

}  // namespace quelmo
