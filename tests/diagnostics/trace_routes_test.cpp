// Traceroute, ping plot sessions and the throughput routes of a whole App,
// on the test's own network.
#include <gtest/gtest.h>

#include <thread>

#include "isolated_network.h"
#include "poller/switch_monitor.h"
#include "sim_switch.h"
#include "test_app.h"

namespace quelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Shortens the App's waits so traces and plots to silent hosts end within a test's time.
void shorten_waits(AppOptions& options) {
  options.diagnostics.name_wait = 1s;
  // A trace of 20 silent hops takes about 2 s (traceroute sends its probes
  // in parallel); these are shorter.
  options.diagnostics.traceroute_timeout_seconds = 0.5;
  options.diagnostics.ping_plot.trace_timeout_seconds = 0.5;
  options.diagnostics.ping_plot.round_pause_seconds = 0.05;
}

class TraceRoutes : public test::LoggedInAppTest {
 protected:
  TraceRoutes() : LoggedInAppTest(shorten_waits) {}

  // Fetches a plot's status. A status other than 200 is recorded as a failure, and the body is
  // returned regardless.
  json plot_status(const std::string& id) {
    const auto answer = browser.get("/api/pingplot/" + id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  }
  // Polls every 50 ms for up to 600 rounds, about 30 s, until the session stops running.
  json wait_for_plot(const std::string& id) {
    json status;
    for (int i = 0; i < 600; ++i) {
      status = plot_status(id);
      if (!status["running"].get<bool>()) return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "ping plot " << id << " never ended";
    return status;
  }
  // Returns "" when the start is refused, so the test's own checks on the id fail.
  std::string start_plot(const json& body) {
    const auto answer = browser.post_json("/api/pingplot/start", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("session_id", "");
  }
};

TEST_F(TraceRoutes, TracerouteMarksAMonitoredSwitch) {
  test::SimSwitches sims(
      {{.address = "127.0.95.1",
        .records = "1.3.6.1.2.1.1.5.0|4|core-1\n1.3.6.1.2.1.1.6.0|4|Server room\n"}});
  // The switch is polled once before the trace, so its name and location are known when the hop is
  // matched against the monitor.
  server.app().monitor.add_switch("127.0.95.1", SwitchSnmp::v2c("public"));
  server.app().monitor.poll_now("127.0.95.1");

  // The destination is trimmed. A loopback trace has a single hop.
  const auto answer = browser.post_json("/api/traceroute", {{"destination", " 127.0.95.1 "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = answer.json();
  EXPECT_EQ(body["destination"], "127.0.95.1");
  EXPECT_NE(body["output"].get<std::string>().find("traceroute to 127.0.95.1"), std::string::npos);
  ASSERT_EQ(body["hops"].size(), 1u) << body.dump();
  const json& hop = body["hops"][0];
  EXPECT_EQ(hop["hop"], 1);
  EXPECT_EQ(hop["ip"], "127.0.95.1");
  EXPECT_EQ(hop["hostname"], "");
  EXPECT_EQ(hop["rtt_ms"].size(), 1u);
  // The average is rounded to hundredths (0.365 gives 0.36): half a hundredth
  // apart at most, plus the binary form of the decimals.
  EXPECT_NEAR(hop["avg_rtt"].get<double>(), hop["rtt_ms"][0].get<double>(), 0.005 + 1e-9)
      << hop.dump();
  EXPECT_EQ(hop["switch_info"], (json{{"hostname", "core-1"}, {"location", "Server room"}}));
  EXPECT_FALSE(body.contains("error"));

  const json local = browser.post_json("/api/traceroute", {{"destination", "127.0.0.1"}}).json();
  EXPECT_EQ(local["hops"][0]["hostname"], "localhost");
  EXPECT_EQ(local["hops"][0]["switch_info"], nullptr);
}

TEST_F(TraceRoutes, TracerouteFailures) {
  // A blank destination is refused before anything runs.
  EXPECT_EQ(browser.post_json("/api/traceroute", {{"destination", "  "}}).body,
            R"({"error":"No destination"})");
  // traceroute -V would print its version and "succeed".
  const auto option = browser.post_json("/api/traceroute", {{"destination", "-V"}});
  EXPECT_EQ(option.status, 400);
  EXPECT_EQ(option.body, R"({"error":"Invalid destination"})");
  // 20 silent hops take longer than the (shortened) time-out.
  const auto silent = browser.post_json("/api/traceroute", {{"destination", "127.0.91.11"}});
  EXPECT_EQ(silent.status, 504);
  EXPECT_EQ(silent.body, R"({"error":"Traceroute timed out after 0.5s"})");
  // A name the command cannot resolve: its complaint, and no hops.
  const auto unknown =
      browser.post_json("/api/traceroute", {{"destination", "no-such-host.invalid"}});
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["hops"], json::array());
  EXPECT_NE(unknown.json()["error"].get<std::string>().find("no-such-host.invalid"),
            std::string::npos);
}

TEST_F(TraceRoutes, PingPlotTracesThenPingsEveryHop) {
  // Session ids are eight characters long.
  const std::string id = start_plot({{"destination", "127.0.0.1"}, {"count", 3}});
  ASSERT_EQ(id.size(), 8u);
  const json status = wait_for_plot(id);
  EXPECT_EQ(status["session_id"], id);
  EXPECT_EQ(status["destination"], "127.0.0.1");
  EXPECT_EQ(status["sent"], 3);
  EXPECT_EQ(status["count"], 3);
  EXPECT_EQ(status["error"], nullptr);
  // The label starts with the destination followed by " @ ".
  EXPECT_EQ(status["label"].get<std::string>().rfind("127.0.0.1 @ ", 0), 0u);
  ASSERT_EQ(status["hops"].size(), 1u);
  const json& hop = status["hops"][0];
  EXPECT_EQ(hop["ip"], "127.0.0.1");
  EXPECT_EQ(hop["hostname"], "localhost");
  EXPECT_EQ(hop["sent"], 3);
  EXPECT_EQ(hop["lost"], 0);
  EXPECT_EQ(hop["loss_pct"], 0.0);
  EXPECT_EQ(hop["rtts"].size(), 3u);
  EXPECT_LE(hop["min_rtt"].get<double>(), hop["avg_rtt"].get<double>());
  EXPECT_LE(hop["avg_rtt"].get<double>(), hop["max_rtt"].get<double>());

  // The history holds one summary per session, without the hop data.
  const json history = browser.get("/api/pingplot/history").json();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (json{{"session_id", id},
                              {"label", status["label"]},
                              {"destination", "127.0.0.1"},
                              {"running", false},
                              {"sent", 3},
                              {"count", 3}}));
}

TEST_F(TraceRoutes, PingPlotKeepsTheLatestTimesAndCountsEveryRound) {
  // The 50 ms pause set by shorten_waits keeps 250 rounds short. Polling allows up to 1200 rounds
  // of 50 ms, about 60 s.
  server.app().diagnostics.ping_plots.stop("none");  // unknown ids are ignored
  const std::string id = start_plot({{"destination", "127.0.0.1"}, {"count", 250}});
  // The pause is short here; 250 rounds of one loopback ping.
  json status;
  for (int i = 0; i < 1200; ++i) {
    status = plot_status(id);
    if (!status["running"].get<bool>()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(status["running"].get<bool>());
  EXPECT_EQ(status["sent"], 250);
  EXPECT_EQ(status["hops"][0]["sent"], 250);
  // Both counters reach 250, but only the latest 200 round-trip times are kept.
  EXPECT_EQ(status["hops"][0]["rtts"].size(), 200u);
}

TEST_F(TraceRoutes, PingPlotCountsAndStops) {
  // A count of 1000 is lowered to 500.
  const std::string capped = start_plot({{"destination", "127.0.0.1"}, {"count", 1000}});
  EXPECT_EQ(plot_status(capped)["count"], 500);
  EXPECT_EQ(browser.post_json("/api/pingplot/" + capped + "/stop", json::object()).body,
            R"({"ok":true})");
  EXPECT_EQ(plot_status(capped)["running"], false);  // at once

  // A count of 0 still traces the route, leaving one hop that was never pinged and has no average.
  const json none = wait_for_plot(start_plot({{"destination", "127.0.0.1"}, {"count", 0}}));
  EXPECT_EQ(none["sent"], 0);
  EXPECT_EQ(none["hops"].size(), 1u);  // traced, never pinged
  EXPECT_EQ(none["hops"][0]["sent"], 0);
  EXPECT_EQ(none["hops"][0]["avg_rtt"], nullptr);

  // An unknown session is an error when read. Stopping an unknown session still answers ok.
  EXPECT_EQ(browser.get("/api/pingplot/ffffffff").body, R"({"error":"Session not found"})");
  EXPECT_EQ(browser.post_json("/api/pingplot/ffffffff/stop", json::object()).body,
            R"({"ok":true})");
  EXPECT_EQ(browser.post_json("/api/pingplot/start", {{"destination", ""}}).body,
            R"({"error":"No destination"})");
  EXPECT_EQ(browser.post_json("/api/pingplot/start", {{"destination", "-V"}}).status, 400);
  EXPECT_EQ(browser.post_json("/api/pingplot/start", {{"destination", "127.0.0.1"}, {"count", "x"}})
                .status,
            400);
}

TEST_F(TraceRoutes, PingPlotFailureEndsTheSession) {
  // The trace of a silent destination runs into the time-out of the plot.
  const json status = wait_for_plot(start_plot({{"destination", "127.0.91.12"}, {"count", 5}}));
  // The trace fails, so nothing is pinged and no hops are kept. The error says the trace timed
  // out.
  EXPECT_EQ(status["sent"], 0);
  EXPECT_EQ(status["hops"], json::array());
  EXPECT_NE(status["error"].get<std::string>().find("timed out"), std::string::npos)
      << status.dump();
}

// Ten sessions of 500 rounds are still running when the eleventh start comes, so it is refused
// with 429.
TEST_F(TraceRoutes, AtMostTenPlotsRunAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(start_plot({{"destination", "127.0.0.1"}, {"count", 500}}));
  const auto refused = browser.post_json("/api/pingplot/start", {{"destination", "127.0.0.1"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("at most 10"), std::string::npos);
  browser.post_json("/api/pingplot/" + ids[0] + "/stop", json::object());
  // The stopped session's thread ends after its round; then there is room.
  int status = 0;
  // Retries every 50 ms for up to 100 rounds, about 5 s, until the stopped session has made room.
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(50ms);
    status = browser.post_json("/api/pingplot/start", {{"destination", "127.0.0.1"}, {"count", 1}})
                 .status;
  }
  EXPECT_EQ(status, 200);
  // The refused starts leave no entry, so the history holds the ten first sessions and the one
  // that got in.
  EXPECT_EQ(browser.get("/api/pingplot/history").json().size(), 11u);
}

// The info route and the run route go through the same request rules as read_iperf_request.
TEST_F(TraceRoutes, ThroughputRoutesAnswerAsIperfDoes) {
  const json info = browser.get("/api/iperf_info").json();
  EXPECT_EQ(info["iperf3_available"], true);
  EXPECT_EQ(info["command_example"], "iperf3 -c SERVER_IP -t 10 -P 1 -u -b 100M");
  EXPECT_EQ(browser.post_json("/api/iperf_run", {{"server", ""}}).body,
            R"({"error":"No server IP specified"})");
  const auto both = browser.post_json(
      "/api/iperf_run", {{"server", "127.0.0.1"}, {"reverse", true}, {"bidir", true}});
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, R"({"error":"reverse and bidir cannot be combined"})");
  // Port 9 on loopback: nothing listens, iperf3 reports the refusal.
  const auto refused =
      browser.post_json("/api/iperf_run", {{"server", "127.0.0.1"}, {"port", 9}, {"duration", 1}});
  // iperf3's own report of the refusal is passed on with status 200 and success false.
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json()["success"], false);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("Connection refused"),
            std::string::npos);
}

}  // namespace
}  // namespace quelmo
