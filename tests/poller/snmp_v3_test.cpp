// SNMPv3 access against snmpsimd on loopback, cross-checked with net-snmp's
// own snmpget. Addresses 127.0.214.x belong to this file.
//
// snmpsimd picks its data by the v3 context name, so every request here
// names the context "public"; the default (empty) context has no data and
// is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "poller/snmp_client.h"
#include "poller/snmp_credentials.h"
#include "support/child_process.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;

// The only object the agent's data holds, so every request and walk in this file expects exactly
// this one row back.
constexpr const char* SYS_NAME = "1.3.6.1.2.1.1.5.0";
// Both sides of every user share these phrases, and the wrong-secrets test searches error texts
// for them.
constexpr const char* AUTH_PHRASE = "auth-phrase-1";
constexpr const char* PRIV_PHRASE = "priv-phrase-1";

// A v3 user as snmpsimd configures it and as the client speaks to it.
struct V3User {
  std::string name;
  // Decides which of the protocol fields below the client actually uses; u-none still carries
  // sha/des, which its no_auth_no_priv level leaves unused.
  SnmpSecurityLevel level;
  SnmpAuthProtocol auth;
  SnmpPrivProtocol priv;
  // A null name means snmpsimd gets no key for that layer, which is how u-none ends up without
  // authentication and u-sha256-auth without privacy.
  const char* sim_auth;  // snmpsimd's names
  const char* sim_priv;
};

// Every pair this snmpsimd offers that the client also speaks. snmpsimd's
// AES192 / AES256 extend the key as Cisco does; its "BLMT" ones follow the
// Blumenthal draft.
const std::vector<V3User> USERS = {
    {"u-none", SnmpSecurityLevel::no_auth_no_priv, SnmpAuthProtocol::sha, SnmpPrivProtocol::des,
     nullptr, nullptr},
    {"u-sha256-auth", SnmpSecurityLevel::auth_no_priv, SnmpAuthProtocol::sha256,
     SnmpPrivProtocol::des, "SHA256", nullptr},
    {"u-md5-des", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::md5, SnmpPrivProtocol::des, "MD5",
     "DES"},
    {"u-sha-aes128", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha, SnmpPrivProtocol::aes128,
     "SHA", "AES128"},
    {"u-sha224-aes192", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha224,
     SnmpPrivProtocol::aes192, "SHA224", "AES192BLMT"},
    {"u-sha256-aes128", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha256,
     SnmpPrivProtocol::aes128, "SHA256", "AES128"},
    {"u-sha384-aes256", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha384,
     SnmpPrivProtocol::aes256, "SHA384", "AES256BLMT"},
    {"u-sha512-aes192c", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha512,
     SnmpPrivProtocol::aes192_cisco, "SHA512", "AES192"},
    {"u-sha-aes256c", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha,
     SnmpPrivProtocol::aes256_cisco, "SHA", "AES256"},
};

// Both phrases are filled in whatever the level, so tests can alter one field of a copy and know
// that everything else stays valid; the context must be "public" or snmpsimd finds no data.
SnmpCredentials credentials_of(const V3User& user) {
  SnmpCredentials credentials;
  credentials.version = SnmpVersion::v3;
  credentials.user = user.name;
  credentials.level = user.level;
  credentials.auth_protocol = user.auth;
  credentials.auth_pass_phrase = AUTH_PHRASE;
  credentials.priv_protocol = user.priv;
  credentials.priv_pass_phrase = PRIV_PHRASE;
  credentials.context = "public";
  return credentials;
}

// Throws rather than returning a default, so a misspelt user name fails the test at once instead
// of silently testing the wrong user.
const V3User& user_named(const std::string& name) {
  for (const V3User& user : USERS) {
    if (user.name == name) return user;
  }
  throw std::logic_error("no user " + name);
}

// One snmpsimd serving a small system group to every user of USERS.
class V3Agent {
 public:
  explicit V3Agent(std::string address) : address_(std::move(address)) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/quelmo-v3sim-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "cache");
    // The file name is what the context "public" selects; any other context finds no file and is
    // refused.
    std::ofstream(dir_ / "data" / "public.snmprec") << SYS_NAME << "|4|core-v3\n";
    // snmpsimd drops to nobody when started as root: let it read the data
    // and write its index.
    chmod(dir_.c_str(), 0755);
    // Directory needs execute for others and the cache write for others, since the dropped user
    // owns none of these paths.
    chmod((dir_ / "data").c_str(), 0755);
    chmod((dir_ / "data" / "public.snmprec").c_str(), 0644);
    chmod((dir_ / "cache").c_str(), 0777);

    // Each agent binds its own loopback address on the standard port, so tests with different
    // addresses can run at once.
    std::vector<std::string> args = {"snmpsimd", "--data-dir=" + (dir_ / "data").string(),
                                     "--cache-dir=" + (dir_ / "cache").string(),
                                     "--agent-udpv4-endpoint=" + address_ + ":161"};
    // Only a root process can switch user, so otherwise snmpsimd keeps the test's own user.
    if (geteuid() == 0) {
      args.push_back("--process-user=nobody");
      args.push_back("--process-group=nogroup");
    }
    // Users with neither protocol name get just --v3-user, leaving them without keys on the
    // agent's side.
    for (const V3User& user : USERS) {
      args.push_back("--v3-user=" + user.name);
      if (user.sim_auth != nullptr) {
        args.push_back(std::string("--v3-auth-key=") + AUTH_PHRASE);
        args.push_back(std::string("--v3-auth-proto=") + user.sim_auth);
      }
      if (user.sim_priv != nullptr) {
        args.push_back(std::string("--v3-priv-key=") + PRIV_PHRASE);
        args.push_back(std::string("--v3-priv-proto=") + user.sim_priv);
      }
    }
    // snmpsimd's output goes into the temporary directory, so the destructor's remove_all deletes
    // it with the rest.
    const std::string output = (dir_ / "snmpsimd.out").string();
    pid_ = test::spawn_child(std::move(args), output);
    // Probes with the first user, u-none, until an answer comes, the child dies or 60 s pass; each
    // failed probe waits out its own short timeout, which paces the loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!async_get(address_, credentials_of(USERS.front()), {SYS_NAME}, 161, 0.2, 0).ok()) {
      // A constructor that throws never reaches the destructor, so the child and the directory are
      // cleaned up here by hand.
      if (test::child_exited(pid_) || std::chrono::steady_clock::now() > deadline) {
        test::stop_child(pid_);
        fs::remove_all(dir_);
        throw std::runtime_error("snmpsimd does not answer v3 on " + address_);
      }
    }
  }
  // Stops the agent before deleting its directory, so the directory is not removed while the agent
  // still uses it.
  ~V3Agent() {
    test::stop_child(pid_);
    fs::remove_all(dir_);
  }
  // Copies would stop the same child and delete the same directory twice.
  V3Agent(const V3Agent&) = delete;
  V3Agent& operator=(const V3Agent&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// net-snmp's snmpget with `options`, as "OID = TYPE: value" or its error.
std::string snmpget(const std::string& options, const std::string& address) {
  // -On prints the OID numerically, -t 1 -r 1 bound a failing call to a few seconds, and 2>&1
  // folds error text into the result so a mismatch shows why.
  const std::string command =
      "snmpget -v3 -On -t 1 -r 1 " + options + " " + address + " " + SYS_NAME + " 2>&1";
  std::string out;
  // If the shell cannot be started the result is empty, which never equals the expected line, so
  // the test fails instead of crashing.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// ASSERT stops at the first user that fails, naming it and the error; the values check compares
// the whole row list, so extra rows fail too.
TEST(SnmpV3, EverySecurityLevelAndProtocolPairAnswers) {
  const V3Agent agent("127.0.214.1");
  for (const V3User& user : USERS) {
    const SnmpGetResult result =
        async_get(agent.address(), credentials_of(user), {SYS_NAME}, 161, 1, 1);
    ASSERT_TRUE(result.ok()) << user.name << ": " << result.error;
    EXPECT_EQ(result.values, (SnmpRows{{SYS_NAME, "core-v3"}})) << user.name;
  }
  // Walks go through the same session set-up.
  const SnmpWalkResult walk = async_bulk_walk(
      agent.address(), credentials_of(user_named("u-sha256-aes128")), "1.3.6.1.2.1.1", 161, 1, 1);
  // An empty setup error plus the single row shows the walk over the system subtree both set up
  // its session and ended cleanly.
  EXPECT_EQ(walk.setup_error, "");
  EXPECT_EQ(walk.rows, (SnmpRows{{SYS_NAME, "core-v3"}}));
}

TEST(SnmpV3, AgreesWithNetSnmpCommandLine) {
  const V3Agent agent("127.0.214.2");
  // The leading dot is how -On prints a numeric OID.
  const std::string expected = std::string(".") + SYS_NAME + " = STRING: \"core-v3\"\n";
  // The command line's names for the client's protocols, on the same users.
  EXPECT_EQ(snmpget("-l authPriv -u u-sha256-aes128 -a SHA-256 -A auth-phrase-1 -x AES "
                    "-X priv-phrase-1 -n public",
                    agent.address()),
            expected);
  // AES-256-C is the command line's name for Cisco's key extension, the scheme this user was given
  // as snmpsimd's AES256.
  EXPECT_EQ(snmpget("-l authPriv -u u-sha-aes256c -a SHA -A auth-phrase-1 -x AES-256-C "
                    "-X priv-phrase-1 -n public",
                    agent.address()),
            expected);
  EXPECT_EQ(snmpget("-l authPriv -u u-sha384-aes256 -a SHA-384 -A auth-phrase-1 -x AES-256 "
                    "-X priv-phrase-1 -n public",
                    agent.address()),
            expected);
}

TEST(SnmpV3, WrongSecretsFailWithoutNamingThem) {
  const V3Agent agent("127.0.214.3");
  const SnmpCredentials good = credentials_of(user_named("u-sha256-aes128"));
  // Proves the base credentials work first, so each failure below is caused by the single field
  // changed in its copy.
  ASSERT_TRUE(async_get(agent.address(), good, {SYS_NAME}, 161, 1, 1).ok());

  SnmpCredentials wrong_auth = good;
  wrong_auth.auth_pass_phrase = "not-the-auth-phrase";
  SnmpCredentials wrong_priv = good;
  wrong_priv.priv_pass_phrase = "not-the-priv-phrase";
  // The Blumenthal key for a user set up with Cisco's key extension.
  SnmpCredentials wrong_extension = credentials_of(user_named("u-sha-aes256c"));
  // Same user and phrases, only the other 256-bit key extension, so the keys differ while nothing
  // else does.
  wrong_extension.priv_protocol = SnmpPrivProtocol::aes256;
  SnmpCredentials unknown_user = good;
  unknown_user.user = "nobody-here";
  SnmpCredentials short_phrase = good;
  // Three characters, used again below where its status must be error, not just a failed result.
  short_phrase.priv_pass_phrase = "x7q";

  const struct {
    const char* what;
    SnmpCredentials credentials;
  } cases[] = {
      {"wrong authentication pass phrase", wrong_auth}, {"wrong privacy pass phrase", wrong_priv},
      {"other AES-256 key extension", wrong_extension}, {"unknown user", unknown_user},
      {"pass phrase too short", short_phrase},
  };
  for (const auto& c : cases) {
    // A short timeout and no retry, since every case is expected to fail.
    const SnmpGetResult result = async_get(agent.address(), c.credentials, {SYS_NAME}, 161, 0.3, 0);
    EXPECT_FALSE(result.ok()) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
    EXPECT_TRUE(result.values.empty()) << c.what;
    // The error text must not carry either phrase the case sent, right or wrong.
    for (const std::string& phrase :
         {c.credentials.auth_pass_phrase, c.credentials.priv_pass_phrase}) {
      EXPECT_EQ(result.error.find(phrase), std::string::npos) << c.what << ": " << result.error;
    }
  }
  // Of all the cases only this one is checked for this exact status.
  EXPECT_EQ(async_get(agent.address(), short_phrase, {SYS_NAME}, 161, 0.3, 0).status,
            SnmpStatus::error);

  // A failure with wrong keys leaves nothing behind that spoils the right ones.
  const SnmpGetResult again = async_get(agent.address(), good, {SYS_NAME}, 161, 1, 1);
  EXPECT_TRUE(again.ok()) << again.error;
}

TEST(SnmpV3, ContextSelectsTheData) {
  const V3Agent agent("127.0.214.4");
  SnmpCredentials other_context = credentials_of(user_named("u-sha-aes128"));
  // No data file bears this name, so the agent has nothing to answer in this context.
  other_context.context = "vlan-99";
  EXPECT_FALSE(async_get(agent.address(), other_context, {SYS_NAME}, 161, 0.3, 0).ok());
}

// Every value must survive to_text and back; then a few other spellings, in either case, are
// accepted.
TEST(SnmpCredentialNames, RoundTripAndAcceptCommonSpellings) {
  for (const auto protocol :
       {SnmpAuthProtocol::md5, SnmpAuthProtocol::sha, SnmpAuthProtocol::sha224,
        SnmpAuthProtocol::sha256, SnmpAuthProtocol::sha384, SnmpAuthProtocol::sha512}) {
    EXPECT_EQ(parse_auth_protocol(to_text(protocol)), protocol) << to_text(protocol);
  }
  for (const auto protocol :
       {SnmpPrivProtocol::des, SnmpPrivProtocol::aes128, SnmpPrivProtocol::aes192,
        SnmpPrivProtocol::aes256, SnmpPrivProtocol::aes192_cisco, SnmpPrivProtocol::aes256_cisco}) {
    EXPECT_EQ(parse_priv_protocol(to_text(protocol)), protocol) << to_text(protocol);
  }
  for (const auto level : {SnmpSecurityLevel::no_auth_no_priv, SnmpSecurityLevel::auth_no_priv,
                           SnmpSecurityLevel::auth_priv}) {
    EXPECT_EQ(parse_security_level(to_text(level)), level) << to_text(level);
  }
  EXPECT_EQ(parse_snmp_version("v3"), SnmpVersion::v3);
  EXPECT_EQ(parse_snmp_version("V2C"), SnmpVersion::v2c);

  EXPECT_EQ(to_text(SnmpPrivProtocol::aes256_cisco), "AES-256-C");
  EXPECT_EQ(to_text(SnmpAuthProtocol::sha256), "SHA-256");
  // Each text is tried as both an auth and a priv protocol; nullopt marks the kind it must not
  // parse as, and "3DES" and "" parse as neither.
  const struct {
    std::string_view text;
    std::optional<SnmpAuthProtocol> auth;
    std::optional<SnmpPrivProtocol> priv;
  } spellings[] = {
      {"sha256", SnmpAuthProtocol::sha256, std::nullopt},
      {"SHA1", SnmpAuthProtocol::sha, std::nullopt},
      {"AES", std::nullopt, SnmpPrivProtocol::aes128},
      {"aes256c", std::nullopt, SnmpPrivProtocol::aes256_cisco},
      {"AES-192", std::nullopt, SnmpPrivProtocol::aes192},
      {"3DES", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& s : spellings) {
    EXPECT_EQ(parse_auth_protocol(s.text), s.auth) << s.text;
    EXPECT_EQ(parse_priv_protocol(s.text), s.priv) << s.text;
  }
  EXPECT_EQ(parse_security_level("authpriv"), SnmpSecurityLevel::auth_priv);
  // The short form "auth" is rejected, while the full level name is taken in lower case.
  EXPECT_EQ(parse_security_level("auth"), std::nullopt);
}

}  // namespace
}  // namespace quelmo
