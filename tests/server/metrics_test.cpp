// The built pelmora-server's metrics: on their own address only, in the Prometheus text
// format as Prometheus's own parser reads it, counters that move with the traffic, and no
// address, key or model in any label. Also what the access log keeps of an address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// The metrics address a server logs at start ("" when it has none).
std::string metricsURL(const ServerProcess& srv) {
  std::smatch m;
  // The match holds iterators into this string, so it has to be a named local that lives until
  // m[1].str() has copied the group.
  std::string log = srv.log();
  // The raw string needs its own delimiter, re, because the pattern contains a parenthesis
  // followed by a quote, which would end a plain one.
  std::regex re(R"re("msg":"metrics listening","address":"(http://[^"]*)")re");
  return std::regex_search(log, m, re) ? m[1].str() : "";
}

// Every sample of a metrics page as Python's prometheus_client parser reads it:
// [{"name":..., "labels":{...}, "value":...}, ...]; null when it cannot parse it.
json parsed(const std::string& dir, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the whole page is on disk
  // before Python opens it. Each call overwrites the files of the last one, which is harmless
  // because the result is returned as a value.
  std::ofstream(dir + "/metrics.txt", std::ios::binary) << text;
  const char* script =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in fam.samples:\n"
      "        out.append({'family': fam.name, 'type': fam.type, 'name': s.name, 'labels': s.labels, "
      "'value': s.value})\n"
      "print(json.dumps(out))\n";
  Child py({"/usr/bin/python3", "-c", script, dir + "/metrics.txt"}, dir + "/parsed.json", dir + "/parse.err");
  int st = py.wait();
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first. A Python
  // without prometheus_client also ends up here, with its import error as the failure text.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    ADD_FAILURE() << readFile(dir + "/parse.err");
    // ADD_FAILURE does not stop the test; the null does, because the callers assert is_array() on
    // what they get.
    return nullptr;
  }
  return json::parse(readFile(dir + "/parsed.json"));
}

// The sum of the samples called name whose labels hold every pair of want.
double value(const json& samples, const std::string& name, const std::map<std::string, std::string>& want = {}) {
  // No matching sample gives 0, so a labelled counter that first appears after the traffic still
  // has a usable value before it.
  double sum = 0;
  for (const auto& s : samples) {
    if (s["name"] != name) continue;
    bool match = true;
    // Labels not named in want are ignored and their samples added up. contains() has to come
    // first: on a const json, operator[] with a missing key is undefined behaviour.
    for (const auto& [k, v] : want) match = match && s["labels"].contains(k) && s["labels"][k] == v;
    if (match) sum += s["value"].get<double>();
  }
  return sum;
}

TEST(Metrics, CountersMoveAndTellNothingAboutSenders) {
  TempDir dir;
  // Port 0 lets the system pick a free port, so the real address has to be read back from the log.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string murl = metricsURL(srv);
  ASSERT_FALSE(murl.empty()) << srv.log();
  EXPECT_EQ(get(srv.url(), "/metrics")->status, 404) << "never on the public address";

  // This first page is the baseline. The checks below compare differences, so whatever was counted
  // before it does not matter.
  auto first = get(murl, "/metrics");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = parsed(dir.path(), first->body);
  ASSERT_TRUE(before.is_array());

  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"), "some-key-of-sixteen")->status, 201);
  // No -rate flag is given, so the default limit is in force and a second run straight after the
  // first is refused.
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"))->status, 429);
  auto page = get(srv.url(), "/");
  ASSERT_EQ(page->status, 200);
  ASSERT_EQ(get(srv.url(), "/no/such/page")->status, 404);

  auto text = get(murl, "/metrics")->body;
  auto after = parsed(dir.path(), text);
  ASSERT_TRUE(after.is_array()) << text;
  // One row is one expected difference between the two pages. The duration count names only the
  // route, so it moves by 2: the accepted run and the refused one both took time on /api/v1/runs.
  struct Moved {
    std::string name;
    std::map<std::string, std::string> labels;
    double by;
  } moved[] = {
      {"pelmora_http_requests_total", {{"route", "/api/v1/runs"}, {"status", "201"}}, 1},
      {"pelmora_http_requests_total", {{"route", "/api/v1/runs"}, {"status", "429"}}, 1},
      {"pelmora_http_requests_total", {{"route", "/"}, {"status", "200"}}, 1},
      {"pelmora_http_requests_total", {{"route", "other"}, {"status", "404"}}, 1},
      {"pelmora_http_request_duration_seconds_count", {{"route", "/api/v1/runs"}}, 2},
      {"pelmora_runs_accepted_total", {}, 1},
      {"pelmora_rate_limited_total", {}, 1},
  };
  for (const auto& m : moved)
    EXPECT_EQ(value(after, m.name, m.labels) - value(before, m.name, m.labels), m.by) << m.name;
  // Every metric of the list is there, with its type.
  std::map<std::string, std::string> types;
  // The parser drops _total from a counter's family name but keeps it on the samples, hence
  // pelmora_http_requests here and pelmora_http_requests_total in the table above. A family
  // without samples leaves no entry, so even a counter still at zero must be on the page.
  for (const auto& s : after) types[s["family"]] = s["type"];
  for (auto [family, type] : std::vector<std::pair<std::string, std::string>>{
           {"pelmora_http_requests", "counter"},
           {"pelmora_http_request_duration_seconds", "histogram"},
           {"pelmora_runs_accepted", "counter"},
           {"pelmora_runs_refused", "counter"},
           {"pelmora_rate_limited", "counter"},
           {"pelmora_db_errors", "counter"},
           {"pelmora_db_pool_waits", "counter"},
           {"pelmora_open_connections", "gauge"},
       })
    EXPECT_EQ(types[family], type) << family;
  EXPECT_GE(value(after, "pelmora_open_connections"), 0);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and must equal
  // the count.
  EXPECT_EQ(value(after, "pelmora_http_request_duration_seconds_bucket", {{"route", "/"}, {"le", "+Inf"}}),
            value(after, "pelmora_http_request_duration_seconds_count", {{"route", "/"}}));
  // The raw page is searched, not the parsed samples, so help and comment lines are covered as
  // well as labels.
  for (const char* secret : {"127.0.0.1", "some-key-of-sixteen", "AMD", "Ryzen", "Samsung"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(Metrics, OffUnlessAsked) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  EXPECT_EQ(metricsURL(srv), "");
  EXPECT_EQ(get(srv.url(), "/metrics")->status, 404);
}

TEST(Metrics, RefusedRunsByReason) {
  TempDir dir;
  // With -rate 0 there is no limit, so several posts in a row from one address reach the checks
  // under test instead of ending in 429.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0", "-metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string murl = metricsURL(srv);
  ASSERT_EQ(postRun(srv.url(), "<run/>")->status, 400);
  // The run itself is valid and only the 300-character key is wrong, so the refusal must count as
  // bad_key and leave invalid at 1.
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"), std::string(300, 'k'))->status, 400);
  httplib::Client c(srv.url());
  ASSERT_EQ(c.Post("/api/v1/runs", "{}", "text/plain")->status, 415);
  auto after = parsed(dir.path(), get(murl, "/metrics")->body);
  ASSERT_TRUE(after.is_array());
  EXPECT_EQ(value(after, "pelmora_runs_refused_total", {{"reason", "invalid"}}), 1);
  EXPECT_EQ(value(after, "pelmora_runs_refused_total", {{"reason", "bad_key"}}), 1);
  EXPECT_EQ(value(after, "pelmora_runs_refused_total", {{"reason", "media_type"}}), 1);
  EXPECT_EQ(value(after, "pelmora_runs_accepted_total"), 0);
}

// What the access log keeps of a client's address: all of it, its network, or nothing.
TEST(Metrics, TheLogKeepsAsMuchOfAnAddressAsAsked) {
  struct Case {
    const char* setting;
    const char* from;
    const char* want;  // the "remote" member, or "" for none
  } cases[] = {
      {"full", "192.0.2.77", "\"remote\":\"192.0.2.77\""},
      {"truncated", "192.0.2.77", "\"remote\":\"192.0.2.0/24\""},
      {"truncated", "2001:db8:1:2:3:4:5:6", "\"remote\":\"2001:db8:1::/48\""},
      {"none", "192.0.2.77", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The test connects from 127.0.0.1. Trusting that address as a proxy makes the server take the
    // client's address from X-Forwarded-For, which lets one machine play any sender.
    ServerProcess srv(dir.path(), dir / "runs.db", {"-log-addresses", c.setting, "-trusted-proxy", "127.0.0.1"});
    ASSERT_TRUE(srv.up()) << srv.log();
    httplib::Client cl(srv.url());
    ASSERT_EQ(cl.Get("/", {{"X-Forwarded-For", c.from}})->status, 200);
    // The server is stopped before its log is read, so the line for this request has been written
    // by then.
    EXPECT_EQ(srv.stop(), 0);
    std::string log = srv.log();
    // The text is cut from the message up to the end of its line, so other log lines cannot
    // satisfy or spoil the checks. If no request was logged, find gives npos and substr throws,
    // which fails the test.
    auto line = log.substr(log.find("\"msg\":\"request\""));
    line = line.substr(0, line.find('\n'));
    if (*c.want)
      EXPECT_NE(line.find(c.want), std::string::npos) << c.setting << ": " << line;
    else
      EXPECT_EQ(line.find("\"remote\""), std::string::npos) << line;
    EXPECT_EQ(std::string(c.setting) == "full", line.find(c.from) != std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pelmora::testing
