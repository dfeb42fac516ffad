// SNMPv3 against real net-snmp agents (snmpd) on loopback: every level and
// a spread of protocol pairs, one user name shared by many agents and
// threads, refusals that name their cause, and agents that restart or share
// an engine ID. Addresses 127.0.225.x belong to this file.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poller/snmp_client.h"
#include "poller/snmp_credentials.h"
#include "support/net_snmp_agent.h"

namespace quelmo {
namespace {

constexpr const char* SYS_NAME = "1.3.6.1.2.1.1.5.0";
constexpr const char* COMMUNITY = "v3-agent-test";

SnmpCredentials v3_user(std::string name, SnmpSecurityLevel level, SnmpAuthProtocol auth,
                        SnmpPrivProtocol priv, std::string phrase_tail = "7") {
  SnmpCredentials credentials;
  credentials.version = SnmpVersion::v3;
  credentials.user = std::move(name);
  credentials.level = level;
  credentials.auth_protocol = auth;
  credentials.auth_pass_phrase = "auth-phrase-" + phrase_tail;
  credentials.priv_protocol = priv;
  credentials.priv_pass_phrase = "priv-phrase-" + phrase_tail;
  return credentials;
}

SnmpCredentials ops_user(std::string phrase_tail = "7") {
  return v3_user("ops", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha256,
                 SnmpPrivProtocol::aes128, std::move(phrase_tail));
}

TEST(SnmpV3Agent, EveryLevelAndProtocolPairReadsBeyondOneBulkRequest) {
  const std::vector<SnmpCredentials> users = {
      v3_user("u-sha256-aes128", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha256,
              SnmpPrivProtocol::aes128),
      v3_user("u-sha512-aes256", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha512,
              SnmpPrivProtocol::aes256),
      v3_user("u-md5-des", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::md5,
              SnmpPrivProtocol::des),
      v3_user("u-sha-aes192", SnmpSecurityLevel::auth_priv, SnmpAuthProtocol::sha,
              SnmpPrivProtocol::aes192),
      v3_user("u-auth", SnmpSecurityLevel::auth_no_priv, SnmpAuthProtocol::sha,
              SnmpPrivProtocol::aes128),
      v3_user("u-none", SnmpSecurityLevel::no_auth_no_priv, SnmpAuthProtocol::sha,
              SnmpPrivProtocol::aes128),
  };
  const test::NetSnmpAgent agent("127.0.225.1", COMMUNITY, {}, {users, ""});
  const SnmpGetResult v2c = async_get(agent.address(), COMMUNITY, {SYS_NAME}, 161, 2, 1);
  ASSERT_TRUE(v2c.ok()) << v2c.error;
  EXPECT_FALSE(v2c.engine.has_value());

  constexpr int MAX_REPETITIONS = 50;
  for (const SnmpCredentials& user : users) {
    const SnmpGetResult get = async_get(agent.address(), user, {SYS_NAME}, 161, 2, 1);
    ASSERT_TRUE(get.ok()) << user.user << ": " << get.error;
    EXPECT_EQ(get.values, v2c.values) << user.user;
    ASSERT_TRUE(get.engine.has_value()) << user.user;
    EXPECT_GE(get.engine->id.size(), 10u) << user.user;
    EXPECT_GE(get.engine->boots, 1) << user.user;

    const SnmpWalkResult walk =
        async_bulk_walk(agent.address(), user, "1.3.6.1.2.1", 161, 2, 1, 200, MAX_REPETITIONS);
    EXPECT_EQ(walk.setup_error, "") << user.user;
    EXPECT_EQ(walk.error, "") << user.user;
    EXPECT_FALSE(walk.timed_out) << user.user;
    EXPECT_EQ(walk.rows.size(), 200u) << user.user;
    ASSERT_TRUE(walk.engine.has_value()) << user.user;
    EXPECT_EQ(walk.engine->id, get.engine->id) << user.user;
  }
}

// Every switch of a network has the same v3 user: sessions of that name to
// several agents (each its own engine ID, one with other pass phrases) run
// on many threads at once, and none disturbs another's keys.
TEST(SnmpV3Agent, OneUserNameOnManyAgentsAndThreadsAtOnce) {
  const test::NetSnmpAgent first("127.0.225.2", COMMUNITY, {}, {{ops_user()}, ""});
  const test::NetSnmpAgent second("127.0.225.3", COMMUNITY, {}, {{ops_user()}, ""});
  const test::NetSnmpAgent other_phrases("127.0.225.4", COMMUNITY, {}, {{ops_user("9")}, ""});
  const struct {
    const test::NetSnmpAgent& agent;
    SnmpCredentials credentials;
  } targets[] = {{first, ops_user()}, {second, ops_user()}, {other_phrases, ops_user("9")}};

  std::atomic<int> answered{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const auto& target = targets[(t + i) % 3];
        std::string failure;
        if (i % 2 == 0) {
          const SnmpGetResult get =
              async_get(target.agent.address(), target.credentials, {SYS_NAME}, 161, 2, 1);
          if (!get.ok()) failure = get.error;
        } else {
          const SnmpWalkResult walk = async_bulk_walk(target.agent.address(), target.credentials,
                                                      "1.3.6.1.2.1.1", 161, 2, 1, 20);
          if (walk.rows.empty()) failure = walk.setup_error + walk.error;
        }
        if (failure.empty()) {
          ++answered;
        } else {
          const std::lock_guard lock(failures_mutex);
          failures.push_back(target.agent.address() + ": " + failure);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 16 * 6);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// Right and wrong keys for one user on one agent at the same time: each
// session is answered with its own keys, so every right one works and every
// wrong one fails, whatever ran just before.
TEST(SnmpV3Agent, RightAndWrongKeysForOneAgentAtOnce) {
  const test::NetSnmpAgent agent("127.0.225.5", COMMUNITY, {}, {{ops_user()}, ""});
  SnmpCredentials wrong_auth = ops_user();
  wrong_auth.auth_pass_phrase = "not-the-auth-phrase";
  SnmpCredentials wrong_priv = ops_user();
  wrong_priv.priv_pass_phrase = "not-the-priv-phrase";

  std::atomic<int> right_failed{0};
  std::atomic<int> wrong_answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        if (t % 3 == 0) {
          const SnmpCredentials& wrong = t % 2 == 0 ? wrong_auth : wrong_priv;
          if (async_get(agent.address(), wrong, {SYS_NAME}, 161, 0.5, 0).ok()) ++wrong_answered;
        } else if (!async_get(agent.address(), ops_user(), {SYS_NAME}, 161, 2, 1).ok()) {
          ++right_failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right_failed.load(), 0);
  EXPECT_EQ(wrong_answered.load(), 0);
}

TEST(SnmpV3Agent, RefusalsNameWhatToFix) {
  const SnmpCredentials auth_only = v3_user("mon", SnmpSecurityLevel::auth_no_priv,
                                            SnmpAuthProtocol::sha, SnmpPrivProtocol::aes128);
  const test::NetSnmpAgent agent("127.0.225.6", COMMUNITY, {}, {{ops_user(), auth_only}, ""});

  SnmpCredentials unknown_user = ops_user();
  unknown_user.user = "nobody-here";
  SnmpCredentials wrong_auth = ops_user();
  wrong_auth.auth_pass_phrase = "not-the-auth-phrase";
  SnmpCredentials wrong_auth_protocol = ops_user();
  wrong_auth_protocol.auth_protocol = SnmpAuthProtocol::sha512;
  SnmpCredentials wrong_priv = ops_user();
  wrong_priv.priv_pass_phrase = "not-the-priv-phrase";
  SnmpCredentials wrong_priv_protocol = ops_user();
  wrong_priv_protocol.priv_protocol = SnmpPrivProtocol::des;
  SnmpCredentials level_too_high = auth_only;
  level_too_high.level = SnmpSecurityLevel::auth_priv;

  const std::string wrong_digest =
      "SNMPv3: wrong authentication pass phrase or protocol (wrong digest)";
  // snmpd drops a request it cannot decrypt rather than report it.
  const std::string no_decryption =
      "SNMPv3: wrong privacy pass phrase or protocol (encrypted requests get no answer)";
  const struct {
    const char* what;
    SnmpCredentials credentials;
    std::string error;
  } cases[] = {
      {"unknown user", unknown_user, "SNMPv3: unknown user name"},
      {"wrong authentication pass phrase", wrong_auth, wrong_digest},
      {"wrong authentication protocol", wrong_auth_protocol, wrong_digest},
      {"wrong privacy pass phrase", wrong_priv, no_decryption},
      {"wrong privacy protocol", wrong_priv_protocol, no_decryption},
      {"level the user lacks", level_too_high,
       "SNMPv3: security level not supported for this user"},
  };
  for (const auto& c : cases) {
    const SnmpGetResult get = async_get(agent.address(), c.credentials, {SYS_NAME}, 161, 0.5, 0);
    EXPECT_EQ(get.status, SnmpStatus::error) << c.what;
    EXPECT_EQ(get.error, c.error) << c.what;
    EXPECT_TRUE(get.engine.has_value()) << c.what;
    const SnmpWalkResult walks[] = {
        async_walk(agent.address(), c.credentials, "1.3.6.1.2.1.1", 161, 0.5, 0),
        async_bulk_walk(agent.address(), c.credentials, "1.3.6.1.2.1.1", 161, 0.5, 0),
    };
    for (const SnmpWalkResult& walk : walks) {
      EXPECT_EQ(walk.error, c.error) << c.what;
      EXPECT_EQ(walk.setup_error, "") << c.what;
      EXPECT_FALSE(walk.timed_out) << c.what;
      EXPECT_TRUE(walk.rows.empty()) << c.what;
    }
  }
  // The right keys still work after every wrong set.
  const SnmpGetResult right = async_get(agent.address(), ops_user(), {SYS_NAME}, 161, 2, 1);
  EXPECT_TRUE(right.ok()) << right.error;

  // Silence stays a connection failure: nothing answers on this address.
  const SnmpGetResult silent = async_get("127.0.225.250", ops_user(), {SYS_NAME}, 161, 0.2, 0);
  EXPECT_EQ(silent.status, SnmpStatus::connection_failure);
  EXPECT_EQ(silent.error, "No SNMP response received before timeout");
  EXPECT_FALSE(silent.engine.has_value());
}

// A switch that reloads comes back with the same engine ID and a higher
// engine boots: polling goes on in the same process.
TEST(SnmpV3Agent, PollingGoesOnAcrossAnAgentRestart) {
  test::NetSnmpAgent agent("127.0.225.7", COMMUNITY, {}, {{ops_user()}, ""});
  const SnmpGetResult before = async_get(agent.address(), ops_user(), {SYS_NAME}, 161, 2, 1);
  ASSERT_TRUE(before.ok()) << before.error;
  ASSERT_TRUE(before.engine.has_value());

  agent.restart();
  const SnmpGetResult after = async_get(agent.address(), ops_user(), {SYS_NAME}, 161, 2, 1);
  ASSERT_TRUE(after.ok()) << after.error;
  ASSERT_TRUE(after.engine.has_value());
  EXPECT_EQ(after.engine->id, before.engine->id);
  EXPECT_GT(after.engine->boots, before.engine->boots);
  const SnmpWalkResult walk =
      async_bulk_walk(agent.address(), ops_user(), "1.3.6.1.2.1.1", 161, 2, 1, 20);
  EXPECT_FALSE(walk.rows.empty()) << walk.error;
}

// Two agents configured with the same engineID (a copied configuration):
// net-snmp keeps one engine boots and time per engine ID, so once it has
// met the agent that booted more often it drops the other's answers as
// replays. That one fails with an error naming the cause; the other keeps
// working.
TEST(SnmpV3Agent, TwoAgentsSharingOneEngineId) {
  test::NetSnmpAgent rebooted("127.0.225.8", COMMUNITY, {}, {{ops_user()}, "quelmo-copied"});
  const test::NetSnmpAgent fresh("127.0.225.9", COMMUNITY, {}, {{ops_user()}, "quelmo-copied"});
  rebooted.restart();

  const SnmpGetResult fresh_first = async_get(fresh.address(), ops_user(), {SYS_NAME}, 161, 1, 0);
  ASSERT_TRUE(fresh_first.ok()) << fresh_first.error;
  const SnmpGetResult rebooted_answer =
      async_get(rebooted.address(), ops_user(), {SYS_NAME}, 161, 1, 0);
  ASSERT_TRUE(rebooted_answer.ok()) << rebooted_answer.error;
  ASSERT_TRUE(rebooted_answer.engine.has_value());
  EXPECT_EQ(rebooted_answer.engine->id, fresh_first.engine->id);
  EXPECT_GT(rebooted_answer.engine->boots, fresh_first.engine->boots);

  const SnmpGetResult fresh_again = async_get(fresh.address(), ops_user(), {SYS_NAME}, 161, 0.5, 0);
  EXPECT_EQ(fresh_again.status, SnmpStatus::error);
  EXPECT_EQ(fresh_again.error, "SNMPv3: no answer; engine ID " + fresh_first.engine->id +
                                   " also answers at udp:127.0.225.8:161 (every agent needs its "
                                   "own engine ID)");
  const SnmpWalkResult fresh_walk =
      async_bulk_walk(fresh.address(), ops_user(), "1.3.6.1.2.1.1", 161, 0.5, 0);
  EXPECT_EQ(fresh_walk.error, fresh_again.error);
  EXPECT_TRUE(async_get(rebooted.address(), ops_user(), {SYS_NAME}, 161, 1, 0).ok());
}

}  // namespace
}  // namespace quelmo
