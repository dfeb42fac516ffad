// SNMP credentials of switches and profiles: the JSON forms, the switch and
// profile API, and polls over v3 against simulated switches. Addresses
// 127.0.218.x belong to this file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "common/json_file.h"
#include "common/secret_mask.h"
#include "poller/inventory.h"
#include "poller/snmp_poller.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_snmp.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;

// Both phrases are at least 8 characters, so every form below passes the length check. The tests
// also search stored files and HTTP answers for these exact strings to prove where the phrases are
// kept or hidden.
constexpr const char* AUTH = "auth-phrase-218";
constexpr const char* PRIV = "priv-phrase-218";

// The protocol names are spelled here as the JSON form spells them ("SHA-256", "AES-128"), not as
// the simulator's user spells them.
const nlohmann::json V3_FORM = {{"user", "noc-ro"},           {"level", "authPriv"},
                                {"auth_protocol", "SHA-256"}, {"auth_password", AUTH},
                                {"priv_protocol", "AES-128"}, {"priv_password", PRIV}};

TEST(SnmpCredentialForms, ReadAndMaskEachForm) {
  const SnmpCredentials v3 = credentials_from_json({{"snmpv3", V3_FORM}}, nullptr);
  EXPECT_EQ(v3.version, SnmpVersion::v3);
  EXPECT_EQ(v3.user, "noc-ro");
  EXPECT_EQ(v3.level, SnmpSecurityLevel::auth_priv);
  EXPECT_EQ(v3.auth_protocol, SnmpAuthProtocol::sha256);
  EXPECT_EQ(v3.auth_pass_phrase, AUTH);
  EXPECT_EQ(v3.priv_protocol, SnmpPrivProtocol::aes128);
  EXPECT_EQ(v3.priv_pass_phrase, PRIV);
  EXPECT_EQ(v3.context, "");

  // The masked form puts SECRET_MASK in place of both phrases; the dump search below proves the
  // auth phrase appears in no other member either.
  const auto masked = credentials_to_json(v3, SecretForm::masked);
  EXPECT_EQ(masked["snmpv3"]["auth_password"], SECRET_MASK);
  EXPECT_EQ(masked["snmpv3"]["priv_password"], SECRET_MASK);
  EXPECT_EQ(masked.dump().find(AUTH), std::string::npos);
  // The stored form reads back to the same credentials.
  EXPECT_EQ(credentials_from_json(credentials_to_json(v3, SecretForm::stored), nullptr), v3);

  // Masks keep the stored phrases of the same user only.
  nlohmann::json sent = masked;
  // With &v3 as the current credentials, a masked phrase is replaced by the stored one, but only
  // while the user name matches.
  EXPECT_EQ(credentials_from_json(sent, &v3), v3);
  // Under another user name the mask is not replaced and does not count as a phrase, so reading
  // fails; the auth phrase is checked first, so its error is the one raised.
  sent["snmpv3"]["user"] = "someone-else";
  try {
    credentials_from_json(sent, &v3);
    ADD_FAILURE() << "a new user kept the old pass phrases";
  } catch (const CredentialError& e) {
    EXPECT_STREQ(e.what(), "authPriv needs an authentication pass phrase of at least 8 characters");
  }

  // The community is trimmed of surrounding spaces, and an empty object falls back to v2c
  // "public".
  EXPECT_EQ(credentials_from_json({{"community", " s3cret "}}, nullptr),
            SnmpCredentials::v2c("s3cret"));
  EXPECT_EQ(credentials_from_json(nlohmann::json::object(), nullptr),
            SnmpCredentials::v2c("public"));
}

TEST(SnmpCredentialForms, RefuseWhatCannotBeUsedWithAClearReason) {
  // Builds a copy of V3_FORM with one member replaced, so each case breaks exactly one rule.
  const auto with = [](const char* member, nlohmann::json value) {
    nlohmann::json form = V3_FORM;
    form[member] = std::move(value);
    return nlohmann::json{{"snmpv3", form}};
  };
  const struct {
    nlohmann::json form;
    std::string error;
  } cases[] = {
      {with("auth_protocol", "SHA-1024"),
       "Unknown authentication protocol \"SHA-1024\" (use MD5, SHA, SHA-224, SHA-256, SHA-384 or "
       "SHA-512)"},
      {with("priv_protocol", "3DES"),
       "Unknown privacy protocol \"3DES\" (use DES, AES-128, AES-192, AES-256, AES-192-C or "
       "AES-256-C)"},
      {with("level", "authpriv-ish"),
       "Unknown security level \"authpriv-ish\" (use noAuthNoPriv, authNoPriv or authPriv)"},
      {with("priv_password", "short"),
       "authPriv needs a privacy pass phrase of at least 8 characters"},
      {with("user", " "), "SNMPv3 user name required"},
      {with("context", 5), "\"context\" must be a text"},
      {{{"snmpv3", "noc"}}, "\"snmpv3\" must be an object"},
      {{{"community", SECRET_MASK}}, "Community required"},
  };
  // Each case must throw CredentialError with exactly this text; a thrown exception of another
  // type would escape the catch and fail the test.
  for (const auto& c : cases) {
    try {
      credentials_from_json(c.form, nullptr);
      ADD_FAILURE() << "accepted " << c.form.dump();
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// A switch that answers v2c "public" and the v3 user of V3_FORM.
test::SimOptions v3_sim_options() {
  // The simulator spells protocols without hyphens and keys its user by the same phrases, so only
  // the JSON spelling differs from V3_FORM.
  return {.v3_users = {{.name = "noc-ro",
                        .auth_protocol = "SHA256",
                        .auth_key = AUTH,
                        .priv_protocol = "AES128",
                        .priv_key = PRIV}}};
}

// Adds the context "public" so these credentials reach the same simulated data as the v2c
// community "public".
SnmpCredentials v3_credentials() {
  nlohmann::json form = V3_FORM;
  // The simulator picks its data by the context name.
  form["context"] = "public";
  return credentials_from_json({{"snmpv3", form}}, nullptr);
}

// The poll's record as an answer, without what differs from poll to poll.
nlohmann::json comparable(const SwitchData& data) {
  // last_poll and poll_ms change on every poll, and snmp_version differs between v2c and v3 by
  // design, so all three are dropped before comparing.
  nlohmann::json record = switch_to_dict(data, /*full=*/true);
  for (const char* member : {"last_poll", "poll_ms", "snmp_version"}) record.erase(member);
  return record;
}

TEST(SnmpV3Poll, ACatalystCaptureGivesOverV3ExactlyWhatItGivesOverV2c) {
  test::SimSwitches sims(
      {{.address = "127.0.218.1", .data_file = "tests/sim/catalyst-3750g.snmprec"}},
      v3_sim_options());
  const SNMPPoller poller(2, 1);
  const SwitchData v2c =
      poller.poll_switch(sims.address(0), SnmpCredentials::v2c(sims.v2c_community(0)));
  const SwitchData v3 = poller.poll_switch(sims.address(0), v3_credentials());
  ASSERT_EQ(v2c.poll_status, "ok") << v2c.error_message;
  ASSERT_EQ(v3.poll_status, "ok") << v3.error_message;
  // More than 10 interfaces means the v3 walks returned real tables, so the equality below
  // compares more than two empty records.
  EXPECT_GT(v3.interfaces.size(), 10u);
  EXPECT_EQ(comparable(v3), comparable(v2c));
}

class SnmpSettingsRoutes : public test::LoggedInAppTest {
 protected:
  SwitchMonitor& monitor() { return server.app().monitor; }
  std::string data_file(const char* name) { return read_text_file(home.path() / "Quelmo" / name); }
  // How many polls of `ip` have ended.
  std::size_t polls(const std::string& ip) {
    // The number of recorded poll times for the switch; a switch with no history yet counts 0.
    const auto history = monitor().history().to_json(ip, std::nullopt);
    return history ? history->at("switch").at("time").size() : 0;
  }
  // Waits for the poll after the first `before` ones to end.
  std::shared_ptr<const SwitchData> polled(const std::string& ip, std::size_t before = 0) {
    // Tries at most 400 times 25 ms, about 10 s; a poll counts once the count passes `before` and
    // no poll is running. On time-out it still returns the switch so the caller's checks report
    // what was there.
    for (int i = 0; i < 400; ++i) {
      if (polls(ip) > before && !monitor().is_polling(ip)) return monitor().get_switch(ip);
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << ip << " was not polled";
    return monitor().get_switch(ip);
  }
};

TEST_F(SnmpSettingsRoutes, AV3SwitchIsStoredOwnerOnlyPolledAndNeverShowsItsPhrases) {
  test::SimSwitches sims(
      {{.address = "127.0.218.2", .data_file = "tests/sim/catalyst-3750g.snmprec"}},
      v3_sim_options());
  nlohmann::json form = V3_FORM;
  form["context"] = "public";
  auto added = browser.post_json("/api/switches", {{"ip", "127.0.218.2"}, {"snmpv3", form}});
  ASSERT_EQ(added.status, 200) << added.body;

  // The switches file keeps both phrases in clear text, which is why its mode is checked next.
  const std::string stored = data_file(SWITCHES_FILE);
  EXPECT_NE(stored.find(AUTH), std::string::npos);
  EXPECT_NE(stored.find(PRIV), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((home.path() / "Quelmo" / SWITCHES_FILE).c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto sw = polled("127.0.218.2");
  EXPECT_EQ(sw->poll_status, "ok") << sw->error_message;
  // None of the three answers may contain either phrase, while the poll itself used them
  // successfully.
  for (const char* path :
       {"/api/switches", "/api/switch/127.0.218.2", "/api/switches/127.0.218.2/snmp"}) {
    const auto answer = browser.get(path);
    ASSERT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body.find(AUTH), std::string::npos) << path;
    EXPECT_EQ(answer.body.find(PRIV), std::string::npos) << path;
  }
  EXPECT_EQ(browser.get("/api/switch/127.0.218.2").json()["snmp_version"], 3);
  const auto settings = browser.get("/api/switches/127.0.218.2/snmp").json();
  EXPECT_EQ(settings["snmpv3"]["user"], "noc-ro");
  EXPECT_EQ(settings["snmpv3"]["auth_password"], SECRET_MASK);

  // A restart reads the same credentials back.
  SwitchMonitor reloaded;
  SnmpProfiles profiles(server.app().data_dir);
  load_config(reloaded, server.app().data_dir, profiles);
  EXPECT_EQ(reloaded.get_switch("127.0.218.2")->snmp.credentials, v3_credentials());
}

TEST_F(SnmpSettingsRoutes, EditingCredentialsKeepsTheSwitchAndAWrongPhraseSaysSo) {
  test::SimSwitches sims(
      {{.address = "127.0.218.3", .data_file = "tests/sim/catalyst-3750g.snmprec"}},
      v3_sim_options());
  // The switch starts on v2c so the later PUT changes the credentials of a switch that already
  // exists and has one poll.
  ASSERT_EQ(
      browser
          .post_json("/api/switches", {{"ip", "127.0.218.3"}, {"community", sims.v2c_community(0)}})
          .status,
      200);
  const auto first = polled("127.0.218.3");
  ASSERT_EQ(first->poll_status, "ok");
  EXPECT_EQ(browser.get("/api/switch/127.0.218.3").json()["snmp_version"], 2);

  nlohmann::json form = V3_FORM;
  form["context"] = "public";
  form["auth_password"] = "not-the-auth-phrase";
  auto changed = browser.put_json("/api/switches/127.0.218.3", {{"snmpv3", form}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Waits for the second poll, the first one run with the wrong auth phrase.
  const auto wrong = polled("127.0.218.3", 1);
  EXPECT_EQ(wrong->poll_status, "error");
  EXPECT_NE(wrong->error_message.find("authentication"), std::string::npos) << wrong->error_message;
  // The switch stayed: its poll history has both polls.
  EXPECT_EQ(polls("127.0.218.3"), 2u);

  // Masks keep the stored phrases; the right auth phrase mends it.
  form["auth_password"] = AUTH;
  // The user is still noc-ro, so the masked priv phrase keeps the stored PRIV, while the auth
  // phrase is sent in clear text to mend it.
  form["priv_password"] = SECRET_MASK;
  ASSERT_EQ(browser.put_json("/api/switches/127.0.218.3", {{"snmpv3", form}}).status, 200);
  const auto mended = polled("127.0.218.3", 2);
  EXPECT_EQ(mended->poll_status, "ok") << mended->error_message;
  EXPECT_EQ(mended->snmp.credentials.priv_pass_phrase, PRIV);

  // Editing an address that was never added gives 404.
  EXPECT_EQ(browser.put_json("/api/switches/127.0.218.9", {{"community", "x"}}).status, 404);
  // A new user name with no phrases cannot borrow the stored ones, so the route answers 400 with
  // the same message credentials_from_json raises.
  auto bad = browser.put_json("/api/switches/127.0.218.3",
                              {{"snmpv3", {{"user", "u"}, {"level", "authPriv"}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"],
            "authPriv needs an authentication pass phrase of at least 8 characters");
}

// The simulator answers only community "campus", and the profile starts with "wrong", so the first
// poll is expected to time out.
TEST_F(SnmpSettingsRoutes, AProfileChangeReachesItsSwitchesAtTheirNextPoll) {
  test::SimSwitches sims({{.address = "127.0.218.4",
                           .data_file = "tests/sim/catalyst-3750g.snmprec",
                           .community = "campus"}});
  auto created =
      browser.post_json("/api/snmp_profiles", {{"name", "campus"}, {"community", "wrong"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["community"], SECRET_MASK);
  EXPECT_EQ(browser.post_json("/api/switches", {{"ip", "127.0.218.4"}, {"profile", "nope"}})
                .json()["error"],
            "No SNMP profile named \"nope\"");
  ASSERT_EQ(
      browser.post_json("/api/switches", {{"ip", "127.0.218.4"}, {"profile", "campus"}}).status,
      200);
  const auto first = polled("127.0.218.4");
  EXPECT_EQ(first->poll_status, "timeout");
  // The stored switch names only its profile and holds no community, which is why a later change
  // to the profile reaches it.
  EXPECT_EQ(nlohmann::json::parse(data_file(SWITCHES_FILE))["switches"][0],
            nlohmann::json::parse(R"({"ip":"127.0.218.4","profile":"campus"})"));

  // Posting an existing profile name replaces it and answers 200 rather than 201.
  ASSERT_EQ(
      browser.post_json("/api/snmp_profiles", {{"name", "campus"}, {"community", "campus"}}).status,
      200);
  // Asks for a poll now instead of waiting for the schedule, then waits for poll number two.
  ASSERT_EQ(browser.post_json("/api/switch/127.0.218.4/poll", {}).status, 200);
  const auto second = polled("127.0.218.4", 1);
  EXPECT_EQ(second->poll_status, "ok") << second->error_message;
  EXPECT_EQ(browser.get("/api/switch/127.0.218.4").json()["snmp_profile"], "campus");

  const auto listed = browser.get("/api/snmp_profiles");
  // The list masks the community and counts the switches that use the profile.
  EXPECT_EQ(listed.json(),
            nlohmann::json::parse(
                R"([{"name":"campus","snmp_version":2,"community":"********","used_by":1}])"));
  // Makes sure the plain community is not sent alongside the masked one.
  EXPECT_EQ(listed.body.find("\"campus\",\"snmp_version\":2,\"community\":\"campus\""),
            std::string::npos);
  auto in_use = browser.del("/api/snmp_profiles/campus");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.json()["error"],
            "Profile \"campus\" is used by 1 switch; give them other credentials first");
  // Giving the switch its own community frees the profile, so the delete now succeeds, the list is
  // empty and a second delete gives 404.
  ASSERT_EQ(browser.put_json("/api/switches/127.0.218.4", {{"community", "campus"}}).status, 200);
  EXPECT_EQ(browser.del("/api/snmp_profiles/campus").status, 200);
  EXPECT_EQ(browser.get("/api/snmp_profiles").json(), nlohmann::json::array());
  EXPECT_EQ(browser.del("/api/snmp_profiles/campus").status, 404);
}

}  // namespace
}  // namespace quelmo
