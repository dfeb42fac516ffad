// The site registry's routes against a whole App, with simulated switches
// for discovery and activation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/json_file.h"
#include "poller/inventory.h"
#include "poller/snmp_profiles.h"
#include "poller/switch_monitor.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a whole TestApp in a temporary home, with an optional clock passed on to it, and logs in as
// administrator. The initializers use home.path() and server->port(), so home, server and browser
// must stay declared in that order.
class SitesRoutes : public ::testing::Test {
 protected:
  explicit SitesRoutes(const Clock* clock = nullptr)
      : server(std::make_unique<test::TestApp>(home.path(), clock)), browser(server->port()) {
    EXPECT_TRUE(browser.login("admin", server->admin_password()));
  }
  // Every data file of the app lives in the Quelmo folder under the temporary home.
  std::filesystem::path file(const char* name) const { return home.path() / "Quelmo" / name; }
  // Reads clients.json from disk on each call, so checks see what was written, not what the app
  // holds in memory.
  json stored_registry() const { return json::parse(read_text_file(file("clients.json"))); }
  // Every creation is expected to succeed; the answer body is returned for the id and the profile
  // names.
  json create(const json& body) {
    const auto answer = browser.post_json("/api/clients", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // Adds (201) or changes (200) the profile `name`.
  void put_profile(const std::string& name, json credentials, int status) {
    credentials["name"] = name;
    const auto answer = browser.post_json("/api/snmp_profiles", credentials);
    ASSERT_EQ(answer.status, status) << answer.body;
  }
  void add_profile(const std::string& name, json credentials) {
    put_profile(name, std::move(credentials), 201);
  }
  // Each monitored switch as "ip community", in the monitor's order.
  std::vector<std::string> monitored() const {
    std::vector<std::string> list;
    for (const auto& sw : server->app().monitor.get_all())
      list.push_back(sw->ip + " " + sw->snmp.credentials.community);
    return list;
  }

  test::TempDir home;
  std::unique_ptr<test::TestApp> server;
  test::Browser browser;
};

TEST_F(SitesRoutes, CreateChangeAndDeleteWithProfilesAndNoSecretInAnswers) {
  // Scripts may still give communities: each becomes a v2c profile named
  // after the site, one per community.
  const json hq = create({{"name", "  HQ "},
                          {"subnets", {"127.0.98.0/29"}},
                          {"communities", {"public", "s3cret", "public"}}});
  // Surrounding spaces are trimmed from the name.
  EXPECT_EQ(hq["name"], "HQ");
  EXPECT_EQ(hq["id"].get<std::string>().size(), 8u);
  // The repeated "public" is dropped, so three communities give two profiles, "HQ" and "HQ 2", in
  // the order of first appearance.
  EXPECT_EQ(hq["profiles"], (json{"HQ", "HQ 2"}));
  EXPECT_FALSE(hq.contains("communities"));
  EXPECT_EQ(server->app().snmp_profiles.find("HQ 2")->community, "s3cret");
  // Another site may name an existing profile directly.
  const json branch = create({{"name", "Branch"}, {"profiles", {"HQ 2"}}});
  const std::string hq_id = hq["id"], branch_id = branch["id"];
  EXPECT_EQ(branch["profiles"], (json{"HQ 2"}));

  // Unknown profiles are refused and change nothing.
  const std::string before = read_text_file(file("clients.json"));
  // Each refusal is a 400; the byte-for-byte comparison afterwards shows that none of them wrote
  // the file.
  const auto unknown = browser.post_json("/api/clients", {{"name", "X"}, {"profiles", {"nope"}}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Unknown SNMP profile \"nope\""})");
  EXPECT_EQ(browser.put_json("/api/clients/" + hq_id, {{"profiles", {"HQ", "nope"}}}).status, 400);
  EXPECT_EQ(browser
                .put_json("/api/clients/" + hq_id,
                          {{"switch_details", {{{"ip", "127.0.98.9"}, {"profile", "nope"}}}}})
                .status,
            400);
  EXPECT_EQ(read_text_file(file("clients.json")), before);

  const json listed = browser.get("/api/clients").json();
  // Creating a second site leaves the first one active.
  EXPECT_EQ(listed["active_client"], hq_id);  // the first site stays active
  EXPECT_EQ(listed["clients"].size(), 2u);
  EXPECT_EQ(listed["clients"][0]["profiles"], (json{"HQ", "HQ 2"}));
  struct stat info {};
  ASSERT_EQ(stat(file("clients.json").c_str(), &info), 0);
  // The registry holds secrets, so its file must be readable and writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The profile list is replaced as given, in its order.
  json changed = listed["clients"][0];
  // The new order is stored as given, together with the renamed site.
  changed["profiles"] = {"HQ 2", "HQ"};
  changed["name"] = "Head office";
  ASSERT_EQ(browser.put_json("/api/clients/" + hq_id, changed).status, 200);
  EXPECT_EQ(stored_registry()["clients"][0]["profiles"], (json{"HQ 2", "HQ"}));
  EXPECT_EQ(stored_registry()["clients"][0]["name"], "Head office");

  // A switch list with a profile, a v3 user and communities: secrets are
  // stored, answered masked, and masks sent back keep them. A masked
  // community with nothing stored behind it is dropped.
  const json v3 = {{"user", "noc"},
                   {"level", "authPriv"},
                   {"auth_password", "auth-phrase-98"},
                   {"priv_password", "priv-phrase-98"}};
  const auto put = browser.put_json("/api/clients/" + branch_id,
                                    {{"communities", {"x"}},
                                     {"switch_details",
                                      {{{"ip", "127.0.98.9"}, {"community", "********"}},
                                       {{"ip", "127.0.98.10"}, {"snmpv3", v3}},
                                       {{"ip", "127.0.98.11"}, {"profile", "HQ"}},
                                       {{"ip", "127.0.98.12"}, {"community", "c12"}}}}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json()["profiles"], (json{"Branch"}));  // communities alone replace the list
  const json stored = stored_registry()["clients"][1];
  EXPECT_EQ(stored["switches"], (json{"127.0.98.9", "127.0.98.10", "127.0.98.11", "127.0.98.12"}));
  EXPECT_EQ(stored["switch_details"][0], (json{{"ip", "127.0.98.9"}}));
  EXPECT_EQ(stored["switch_details"][1]["snmpv3"]["priv_password"], "priv-phrase-98");
  EXPECT_EQ(stored["switch_details"][2], (json{{"ip", "127.0.98.11"}, {"profile", "HQ"}}));
  const json answered = put.json()["switch_details"];
  EXPECT_EQ(answered[1]["snmpv3"]["auth_password"], "********");
  EXPECT_EQ(answered[3]["community"], "********");
  // Sending the masked answer back unchanged must leave every stored secret as it was.
  ASSERT_EQ(browser.put_json("/api/clients/" + branch_id, {{"switch_details", answered}}).status,
            200);
  EXPECT_EQ(stored_registry()["clients"][1]["switch_details"], stored["switch_details"]);
  const auto all = browser.get("/api/clients");
  // "x" is searched with its quotes because a bare x would match elsewhere in the body.
  for (const char* secret : {"s3cret", "auth-phrase-98", "priv-phrase-98", "c12", "\"x\""})
    EXPECT_EQ(all.body.find(secret), std::string::npos) << secret;

  EXPECT_EQ(browser.post_json("/api/clients", {{"name", "   "}}).body,
            R"({"error":"Client name required"})");
  EXPECT_EQ(browser.put_json("/api/clients/ffffffff", {{"name", "x"}}).body,
            R"({"error":"Client not found"})");
  // subnets given as a string instead of an array is refused, and so is profiles on the next line.
  EXPECT_EQ(browser.put_json("/api/clients/" + hq_id, {{"subnets", "127.0.98.0/29"}}).status, 400);
  EXPECT_EQ(browser.put_json("/api/clients/" + hq_id, {{"profiles", "HQ"}}).status, 400);
  // A switch entry without an ip is refused.
  EXPECT_EQ(browser.put_json("/api/clients/" + hq_id, {{"switch_details", {{{"community", "x"}}}}})
                .status,
            400);
  EXPECT_EQ(
      browser
          .put_json("/api/clients/" + hq_id,
                    {{"switch_details", {{{"ip", "127.0.98.9"}, {"snmpv3", {{"user", ""}}}}}}})
          .body,
      R"({"error":"SNMPv3 user name required"})");
  // Activating an unknown id is a 404, while the unknown-id PUT above answers with its error text.
  EXPECT_EQ(browser.post_json("/api/clients/ffffffff/activate", json::object()).status, 404);

  // Deleting the active site makes the first remaining one active.
  EXPECT_EQ(browser.del("/api/clients/" + hq_id).body, R"({"ok":true})");
  // After the active site is deleted, the remaining one becomes active.
  EXPECT_EQ(browser.get("/api/clients/active").json()["id"], branch_id);
  EXPECT_EQ(browser.del("/api/clients/" + branch_id).body, R"({"ok":true})");
  EXPECT_EQ(browser.get("/api/clients").json()["active_client"], nullptr);
  EXPECT_EQ(browser.get("/api/clients/active").body, R"({"error":"No active client"})");
  // Deleting an id that no longer exists still answers ok.
  EXPECT_EQ(browser.del("/api/clients/" + branch_id).body, R"({"ok":true})");
}

TEST_F(SitesRoutes, OnlyAdministratorsChangeTheRegistry) {
  // A second account with the plain "user" role, used for every refusal below.
  ASSERT_EQ(browser
                .post_json("/api/users",
                           {{"username", "bob"}, {"password", "Bobpass1"}, {"role", "user"}})
                .status,
            200);
  const json site = create({{"name", "HQ"}});
  test::Browser bob(server->port());
  ASSERT_TRUE(bob.login("bob", "Bobpass1"));
  // Reading the registry is allowed to any logged-in user; every change is a 403.
  EXPECT_EQ(bob.get("/api/clients").status, 200);
  EXPECT_EQ(bob.post_json("/api/clients", {{"name", "B"}}).status, 403);
  EXPECT_EQ(bob.put_json("/api/clients/" + site["id"].get<std::string>(), {{"name", "B"}}).status,
            403);
  EXPECT_EQ(bob.del("/api/clients/" + site["id"].get<std::string>()).status, 403);
  // Activation replaces the inventory: administrators only, too.
  EXPECT_EQ(
      bob.post_json("/api/clients/" + site["id"].get<std::string>() + "/activate", json::object())
          .status,
      403);
  test::Browser anonymous(server->port());
  // Without a login even reading is refused with 401.
  EXPECT_EQ(anonymous.get("/api/clients").status, 401);
}

// Three switches: one answers "public", one "s3cret", one both; nothing
// else in the range answers.
class SiteDiscovery : public SitesRoutes {
 protected:
  // Each simulator answers its hostname record; the second answers only "s3cret", and the third
  // answers "s3cret" as well as the default community.
  SiteDiscovery()
      : sims({{.address = "127.0.98.1", .records = "1.3.6.1.2.1.1.5.0|4|sw-public\n"},
              {.address = "127.0.98.2",
               .records = "1.3.6.1.2.1.1.5.0|4|sw-secret\n",
               .community = "s3cret"},
              {.address = "127.0.98.3",
               .records = "1.3.6.1.2.1.1.5.0|4|sw-both\n",
               .more_communities = {"s3cret"}}}) {}
  // Polls up to 300 times, 50 ms apart, until the monitored hostnames match expected in order; the
  // last EXPECT reports the names seen if they never do.
  void wait_for_hostnames(const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
      server->app().monitor.poll_now();
      names.clear();
      for (const auto& sw : server->app().monitor.get_all()) names.push_back(sw->hostname);
      if (names == expected) return;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(names, expected);
  }
  test::SimSwitches sims;
};

// HQ is created first and stays active, so Lab's discovery must not touch the monitor.
TEST_F(SiteDiscovery, AnInactiveSiteKeepsItsResultUntilActivated) {
  const json hq = create({{"name", "HQ"}});
  add_profile("secret", {{"community", "s3cret"}});
  add_profile("default", {{"community", "public"}});
  const json lab = create({{"name", "Lab"},
                           {"subnets", {"127.0.98.3/29", "bogus", "::1/128"}},
                           {"profiles", {"secret", "default"}}});
  const std::string lab_id = lab["id"];
  // A switch of the active site is added and saved first, to show below that the inventory file
  // stays as it was.
  server->app().monitor.add_switch("127.0.98.200", SwitchSnmp::v2c("public"));
  save_config(server->app().monitor, server->app().data_dir);
  const std::string inventory_before = read_text_file(file("switches.json"));

  const auto answer = browser.post_json("/api/clients/" + lab_id + "/discover", json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Each address with the first of the site's profiles it answers.
  const json found = {{{"ip", "127.0.98.1"}, {"profile", "default"}},
                      {{"ip", "127.0.98.2"}, {"profile", "secret"}},
                      {{"ip", "127.0.98.3"}, {"profile", "secret"}}};
  // Three of the six addresses answered, and each one appears once with its first answering
  // profile.
  EXPECT_EQ(answer.json(), (json{{"found", 3}, {"switches", found}}));
  const json stored = stored_registry()["clients"][1];
  EXPECT_EQ(stored["switch_details"], found);
  EXPECT_EQ(stored["switches"], (json{"127.0.98.1", "127.0.98.2", "127.0.98.3"}));
  // Not the active site: the monitor and the inventory file are untouched.
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.200 public"}));
  EXPECT_EQ(read_text_file(file("switches.json")), inventory_before);
  EXPECT_EQ(stored_registry()["active_client"], hq["id"]);

  // Activation: exactly the site's switches, each polled with its community.
  const auto activated = browser.post_json("/api/clients/" + lab_id + "/activate", json::object());
  ASSERT_EQ(activated.status, 200);
  EXPECT_EQ(activated.json()["client"]["switch_details"], found);
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public", "127.0.98.2 s3cret",
                                                   "127.0.98.3 s3cret"}));
  EXPECT_EQ(json::parse(read_text_file(file("switches.json")))["switches"],
            stored["switch_details"]);
  // The hostnames arrive only through real polls of the simulators.
  wait_for_hostnames({"sw-public", "sw-secret", "sw-both"});

  // The same inventory after a restart.
  server.reset();
  // A new TestApp on the same home must rebuild the same monitored set from the files.
  server = std::make_unique<test::TestApp>(home.path());
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public", "127.0.98.2 s3cret",
                                                   "127.0.98.3 s3cret"}));
}

TEST_F(SiteDiscovery, DiscoveryOfTheActiveSiteAsAJob) {
  // Creating the site with a community makes a profile named "HQ"; the /30 has two hosts and only
  // .1 answers "public".
  const json site =
      create({{"name", "HQ"}, {"subnets", {"127.0.98.0/30"}}, {"communities", {"public"}}});
  const std::string id = site["id"];
  const auto started = browser.post_json("/api/clients/" + id + "/discover/start", json::object());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["total"], 2);
  json status;
  // The job is polled for up to 200 rounds of 50 ms until it reads finished.
  for (int i = 0; i < 200; ++i) {
    status =
        browser.get("/api/clients/discover/" + started.json()["job_id"].get<std::string>()).json();
    if (!status["running"].get<bool>()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["client_id"], id);
  EXPECT_EQ(status["done"], 2);
  EXPECT_EQ(status["found"], (json{{{"ip", "127.0.98.1"}, {"profile", "HQ"}}}));
  // Stored and, for the active site, applied by the time it reads finished.
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public"}));
  // An unknown job id is a 404.
  EXPECT_EQ(browser.get("/api/clients/discover/0000abcd").status, 404);

  // A site without profiles finds nothing; its switch stays, monitored
  // and marked as not seen.
  browser.put_json("/api/clients/" + id, {{"profiles", json::array()}});
  EXPECT_EQ(browser.post_json("/api/clients/" + id + "/discover", json::object()).body,
            R"({"found":0,"switches":[]})");
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public"}));
  EXPECT_EQ(stored_registry()["clients"][0]["switch_details"][0]["not_seen"], true);

  // A /16 with one profile is far over the bound, so the job is refused before it starts, and the
  // error names 4096.
  browser.put_json("/api/clients/" + id, {{"subnets", {"127.0.0.0/16"}}, {"profiles", {"HQ"}}});
  const auto refused = browser.post_json("/api/clients/" + id + "/discover/start", json::object());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("4096"), std::string::npos);
  EXPECT_EQ(browser.post_json("/api/clients/ffffffff/discover", json::object()).status, 404);
}

TEST_F(SiteDiscovery, CommunitiesOfAnOlderFileBecomeProfilesOnce) {
  // The registry, profiles and inventory as an older version left them.
  server.reset();
  const nlohmann::ordered_json older = {
      {"active_client", "a1"},
      {"clients",
       {{{"id", "a1"},
         {"name", "Lab"},
         {"subnets", {"127.0.98.0/29"}},
         {"communities", {"s3cret", "public", "s3cret"}},
         {"switches", {"127.0.98.1"}},
         {"switch_details", {{{"ip", "127.0.98.1"}, {"community", "public"}}}}},
        {{"id", "b2"},
         {"name", "Depot"},
         {"subnets", json::array()},
         {"communities", {"depot-ro"}},
         {"switches", json::array()},
         {"switch_details", json::array()}}}}};
  write_json_file(file("clients.json"), older, FileMode::owner_only);
  write_json_file(
      file("snmp_profiles.json"),
      nlohmann::ordered_json{{"profiles", {{{"name", "campus"}, {"community", "public"}}}}},
      FileMode::owner_only);
  write_json_file(file("switches.json"),
                  nlohmann::ordered_json{{"switches", older["clients"][0]["switch_details"]}},
                  FileMode::owner_only);
  // This start converts the older files.
  server = std::make_unique<test::TestApp>(home.path());

  // Each community is a profile (an existing one when it holds it), named
  // in the community's place; the switch list is as it was.
  nlohmann::ordered_json expected = older;
  // "s3cret" becomes a new profile named "Lab", "public" reuses the existing "campus", and the
  // repeated "s3cret" is dropped; the profiles keep the order of the communities.
  expected["clients"][0] = {{"id", "a1"},
                            {"name", "Lab"},
                            {"subnets", {"127.0.98.0/29"}},
                            {"profiles", {"Lab", "campus"}},
                            {"switches", {"127.0.98.1"}},
                            {"switch_details", {{{"ip", "127.0.98.1"}, {"community", "public"}}}}};
  expected["clients"][1] = {{"id", "b2"},
                            {"name", "Depot"},
                            {"subnets", json::array()},
                            {"profiles", {"Depot"}},
                            {"switches", json::array()},
                            {"switch_details", json::array()}};
  const std::string converted = read_text_file(file("clients.json"));
  EXPECT_EQ(nlohmann::ordered_json::parse(converted), expected);
  // New profiles are added after the ones already in the file.
  EXPECT_EQ(json::parse(read_text_file(file("snmp_profiles.json")))["profiles"],
            (json{{{"name", "campus"}, {"community", "public"}},
                  {{"name", "Lab"}, {"community", "s3cret"}},
                  {{"name", "Depot"}, {"community", "depot-ro"}}}));
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public"}));

  // Written once: a later start leaves the file as it is.
  server.reset();
  server = std::make_unique<test::TestApp>(home.path());
  // The converted file is left byte-for-byte as it was, so the conversion happens only once.
  EXPECT_EQ(read_text_file(file("clients.json")), converted);

  // The site discovers with its profiles.
  test::Browser admin(server->port());
  ASSERT_TRUE(admin.login("admin", server->admin_password()));
  const auto answer = admin.post_json("/api/clients/a1/discover", json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Lab (s3cret) comes before campus (public): .1 answers only public and gets campus, while .2
  // and .3 answer s3cret first and get Lab.
  EXPECT_EQ(answer.json()["switches"], (json{{{"ip", "127.0.98.1"}, {"profile", "campus"}},
                                             {{"ip", "127.0.98.2"}, {"profile", "Lab"}},
                                             {{"ip", "127.0.98.3"}, {"profile", "Lab"}}}));
  // a1 is the active site, so its discovery updates the monitor right away.
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.98.1 public", "127.0.98.2 s3cret",
                                                   "127.0.98.3 s3cret"}));
}

// A switch that answers the v3 user "noc-ro"; a site tries a retired
// community first.
constexpr const char* V3_AUTH = "auth-phrase-226";
constexpr const char* V3_PRIV = "priv-phrase-226";

class SiteV3Discovery : public SitesRoutes {
 protected:
  // One simulator that answers only the v3 user noc-ro with SHA256 authentication and AES128
  // privacy.
  SiteV3Discovery()
      : sims({{.address = "127.0.226.1", .records = "1.3.6.1.2.1.1.5.0|4|core-v3\n"}},
             {.v3_users = {{.name = "noc-ro",
                            .auth_protocol = "SHA256",
                            .auth_key = V3_AUTH,
                            .priv_protocol = "AES128",
                            .priv_key = V3_PRIV}}}) {}
  test::SimSwitches sims;
};

TEST_F(SiteV3Discovery, RecordsTheProfileThatAnsweredAndFollowsItsChanges) {
  // The first profile's community gets no answer, so the second profile has to be tried and
  // recorded.
  add_profile("retired", {{"community", "retired-ro"}});
  // The simulator picks its data by the v3 context name.
  json v3 = {{"user", "noc-ro"},         {"level", "authPriv"},        {"auth_protocol", "SHA-256"},
             {"auth_password", V3_AUTH}, {"priv_protocol", "AES-128"}, {"priv_password", V3_PRIV},
             {"context", "public"}};
  add_profile("campus-v3", {{"snmpv3", v3}});
  const std::string id = create({{"name", "Core"},
                                 {"subnets", {"127.0.226.0/30"}},
                                 {"profiles", {"retired", "campus-v3"}}})["id"];

  const auto answer = browser.post_json("/api/clients/" + id + "/discover", json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["switches"], (json{{{"ip", "127.0.226.1"}, {"profile", "campus-v3"}}}));
  EXPECT_EQ(stored_registry()["clients"][0]["switch_details"],
            (json{{{"ip", "127.0.226.1"}, {"profile", "campus-v3"}}}));
  // The active site's switch is monitored through the profile, over v3.
  const auto sw = server->app().monitor.get_switch("127.0.226.1");
  ASSERT_NE(sw, nullptr);
  // The switch refers to the profile by name, not to a copy of its credentials.
  EXPECT_EQ(sw->snmp.profile, "campus-v3");
  std::string hostname;
  // Polls up to 200 times, 50 ms apart, until the v3 poll has brought the hostname.
  for (int i = 0; i < 200 && hostname != "core-v3"; ++i) {
    server->app().monitor.poll_now("127.0.226.1");
    if (const auto polled = server->app().monitor.get_switch("127.0.226.1"))
      hostname = polled->hostname;
    if (hostname != "core-v3") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(hostname, "core-v3");
  // Neither the discovery answer nor the registry listing may contain a pass phrase or the unused
  // community.
  for (const auto& body : {answer.body, browser.get("/api/clients").body}) {
    EXPECT_EQ(body.find(V3_AUTH), std::string::npos) << body;
    EXPECT_EQ(body.find(V3_PRIV), std::string::npos) << body;
    EXPECT_EQ(body.find("retired-ro"), std::string::npos) << body;
  }

  // A change of the profile reaches the switch found with it.
  v3["context"] = "vlan-1";
  put_profile("campus-v3", {{"snmpv3", v3}}, 200);
  // Changing the profile updates the monitored switch at once, without a new discovery.
  EXPECT_EQ(server->app().monitor.get_switch("127.0.226.1")->snmp.credentials.context, "vlan-1");
}

// The active site's switch list follows the monitored inventory: two
// simulated switches answer "public" on 127.0.187.1 and .2; the other
// addresses of that range answer nothing.
struct HandClock {
  // Held in a base class listed before SitesRoutes, so the clock is constructed before SitesRoutes
  // receives its address.
  test::ManualClock clock;
};
class ActiveSiteInventory : protected HandClock, public SitesRoutes {
 protected:
  ActiveSiteInventory()
      : SitesRoutes(&clock),
        sims({{.address = "127.0.187.1", .records = "1.3.6.1.2.1.1.5.0|4|edge-1\n"},
              {.address = "127.0.187.2", .records = "1.3.6.1.2.1.1.5.0|4|edge-2\n"}}) {}
  // Looks a site up by id in the file on disk, and returns null when it is not there.
  json site(const std::string& id) const {
    const json registry = stored_registry();
    for (const auto& client : registry["clients"])
      if (client["id"] == id) return client;
    return nullptr;
  }
  // Each inventory entry as "ip profile name" when it refers to a profile, otherwise as "ip
  // community".
  std::vector<std::string> inventory_file() const {
    std::vector<std::string> list;
    const json stored = json::parse(read_text_file(file("switches.json")));
    for (const auto& entry : stored["switches"]) {
      list.push_back(entry["ip"].get<std::string>() + " " +
                     (entry.contains("profile") ? "profile " + entry["profile"].get<std::string>()
                                                : entry["community"].get<std::string>()));
    }
    return list;
  }
  // Adds through the switch route, the way a user adds a switch by hand.
  void add_by_hand(const std::string& ip, const std::string& community = "public") {
    const auto answer = browser.post_json("/api/switches", {{"ip", ip}, {"community", community}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  test::SimSwitches sims;
};

TEST_F(ActiveSiteInventory, DiscoveryOfTheActiveSiteAddsAndMarksButNeverRemoves) {
  // The clock only moves when the test advances it, so this text is exactly the stamp later marks
  // must carry.
  const std::string first_time = local_time_text(clock.now());
  const std::string id =
      create({{"name", "HQ"}, {"subnets", {"127.0.187.0/29"}}, {"communities", {"public"}}})["id"];
  // Added by hand while HQ is active, so it becomes one of HQ's switches, outside the probed /29.
  add_by_hand("127.0.187.200", "hand-made");
  EXPECT_EQ(site(id)["switches"], (json{"127.0.187.200"}));

  // .1 and .2 are added next to the hand-made switch, which was not probed and is marked, not
  // removed.
  const auto found = browser.post_json("/api/clients/" + id + "/discover", json::object());
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json()["found"], 2);
  const std::vector<std::string> all = {"127.0.187.200 hand-made", "127.0.187.1 public",
                                        "127.0.187.2 public"};
  EXPECT_EQ(monitored(), all);
  // The found switches name the profile that answered.
  EXPECT_EQ(inventory_file(),
            (std::vector<std::string>{"127.0.187.200 hand-made", "127.0.187.1 profile HQ",
                                      "127.0.187.2 profile HQ"}));
  EXPECT_EQ(site(id)["switch_details"], (json{{{"ip", "127.0.187.200"},
                                               {"community", "hand-made"},
                                               {"not_seen", true},
                                               {"not_seen_at", first_time}},
                                              {{"ip", "127.0.187.1"}, {"profile", "HQ"}},
                                              {{"ip", "127.0.187.2"}, {"profile", "HQ"}}}));
  // The list shows the mark; communities stay masked.
  const json listed = browser.get("/api/clients").json()["clients"][0];
  EXPECT_EQ(listed["switches"].size(), 3u);
  EXPECT_EQ(listed["switch_details"][0]["not_seen_at"], first_time);
  EXPECT_EQ(listed["switch_details"][0]["community"], "********");

  // A discovery that reaches nothing keeps every switch, all marked.
  clock.advance(1h);
  const std::string second_time = local_time_text(clock.now());
  browser.put_json("/api/clients/" + id, {{"communities", {"no-such-community"}}});
  EXPECT_EQ(browser.post_json("/api/clients/" + id + "/discover", json::object()).json()["found"],
            0);
  EXPECT_EQ(monitored(), all);
  const json marked = site(id);  // kept: the loop must not walk a temporary
  for (const auto& entry : marked["switch_details"])
    EXPECT_EQ(entry["not_seen_at"], second_time) << entry;

  // Seen again: the marks go, except on the switch still out of reach.
  browser.put_json("/api/clients/" + id, {{"communities", {"public"}}});
  browser.post_json("/api/clients/" + id + "/discover", json::object());
  const json details = site(id)["switch_details"];
  EXPECT_EQ(details[0]["not_seen"], true);
  EXPECT_FALSE(details[1].contains("not_seen"));
  EXPECT_FALSE(details[2].contains("not_seen_at"));

  // Removing them is the user's choice.
  const auto removed = browser.post_json("/api/clients/" + id + "/remove_not_seen", json::object());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["removed"], (json{"127.0.187.200"}));
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.187.1 public", "127.0.187.2 public"}));
  EXPECT_EQ(inventory_file(),
            (std::vector<std::string>{"127.0.187.1 profile HQ", "127.0.187.2 profile HQ"}));
  EXPECT_EQ(site(id)["switches"], (json{"127.0.187.1", "127.0.187.2"}));
  EXPECT_EQ(browser.post_json("/api/clients/ffffffff/remove_not_seen", json::object()).status, 404);
}

TEST_F(ActiveSiteInventory, SwitchesAddedWhileASiteIsActiveBelongToIt) {
  // Monitored before any site existed: the first site takes it.
  add_by_hand("127.0.187.50");
  const std::string hq = create({{"name", "HQ"}})["id"];
  const std::string lab = create({{"name", "Lab"}})["id"];
  EXPECT_EQ(site(hq)["switches"], (json{"127.0.187.50"}));

  add_by_hand("127.0.187.51", "c51");
  // A switch added through the tools route also joins the active site, and deleting a monitored
  // switch removes it from the site.
  const auto from_tools =
      browser.post_json("/api/discover/add", {{"ip", "127.0.187.52"}, {"community", "c52"}});
  ASSERT_EQ(from_tools.status, 200) << from_tools.body;
  ASSERT_EQ(browser.del("/api/switches/127.0.187.50").status, 200);
  EXPECT_EQ(site(hq)["switch_details"], (json{{{"ip", "127.0.187.51"}, {"community", "c51"}},
                                              {{"ip", "127.0.187.52"}, {"community", "c52"}}}));
  EXPECT_EQ(site(lab)["switches"], json::array());

  // Away to the other site and back: nothing is lost on either side.
  ASSERT_EQ(browser.post_json("/api/clients/" + lab + "/activate", json::object()).status, 200);
  EXPECT_TRUE(monitored().empty());
  add_by_hand("127.0.187.60");
  EXPECT_EQ(site(lab)["switches"], (json{"127.0.187.60"}));
  ASSERT_EQ(browser.post_json("/api/clients/" + hq + "/activate", json::object()).status, 200);
  EXPECT_EQ(monitored(), (std::vector<std::string>{"127.0.187.51 c51", "127.0.187.52 c52"}));
  // Both switches are stored with communities, so the file reads the same as the monitored list.
  EXPECT_EQ(inventory_file(), monitored());
  EXPECT_EQ(site(lab)["switches"], (json{"127.0.187.60"}));
  EXPECT_EQ(site(hq)["switches"].size(), monitored().size());

  // An inventory file that lists more than the active site (kept from an
  // older version) is taken into the site at start-up.
  server.reset();
  write_json_file(file("switches.json"),
                  nlohmann::ordered_json{{"switches",
                                          {{{"ip", "127.0.187.51"}, {"community", "c51"}},
                                           {{"ip", "127.0.187.70"}, {"community", "c70"}}}}},
                  FileMode::owner_only);
  server = std::make_unique<test::TestApp>(home.path(), &clock);
  // At start-up the site keeps .52, which the file no longer lists, and takes in the extra .70.
  EXPECT_EQ(site(hq)["switches"], (json{"127.0.187.51", "127.0.187.52", "127.0.187.70"}));
}

}  // namespace
}  // namespace quelmo
