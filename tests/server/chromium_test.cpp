// The pages as a browser renders them: headless Chromium loads the run page and the
// comparison page, and the checks read the rendered document and the browser's console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

struct Rendered {
  std::string dom, console;
  bool ok = false;
};

std::string chromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// The document after loading url, and the console lines the browser logged
// (script errors and content-security-policy refusals land there).
Rendered render(const std::string& url) {
  TempDir profile;
  std::string cmd = "timeout 90 " + chromiumPath() +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                    " --disable-sync --no-first-run --disable-dev-shm-usage --user-data-dir=" +
                    profile.path() + " --enable-logging=stderr --v=0 --dump-dom '" + url + "' >" + (profile / "dom") +
                    " 2>" + (profile / "log");
  Rendered r;
  r.ok = std::system(cmd.c_str()) == 0;
  r.dom = readFile(profile / "dom");
  std::istringstream log(readFile(profile / "log"));
  for (std::string line; std::getline(log, line);)
    if (line.find("CONSOLE") != std::string::npos || line.find("Refused to") != std::string::npos)
      r.console += line + "\n";
  return r;
}

// The part of the document between the first open and the following close text.
std::string section(const std::string& dom, const std::string& open, const std::string& close) {
  auto a = dom.find(open);
  if (a == std::string::npos) return "";
  auto b = dom.find(close, a);
  return dom.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(Chromium, RunAndComparisonPagesRenderWithoutErrors) {
  if (chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh test installs it)";
  // The console check itself works: a page with a failing script is caught.
  auto control = render("data:text/html,<p>x</p><script>notDefinedAnywhere()</script>");
  ASSERT_TRUE(control.ok) << "chromium did not run";
  ASSERT_NE(control.console.find("notDefinedAnywhere"), std::string::npos) << "console lines are not seen";

  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto res = postRun(srv.url(), fixture("run-desktop.json"));
  ASSERT_EQ(res->status, 201);
  std::string id = json::parse(res->body)["id"];
  auto slower = json::parse(fixture("run-desktop.json"));
  slower["results"][4]["samples"] = {9000, 9100, 9200};
  slower["results"][4]["value"] = 9100;
  slower["machine"]["cpu"]["model"] = "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz";
  ASSERT_EQ(postRun(srv.url(), slower.dump())->status, 201);

  auto run = render(srv.url() + "/runs/" + id);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.console, "");
  std::string results = section(run.dom, "<table class=\"results\">", "</table>");
  int rows = count(section(results, "<tbody>", "</tbody>"), "<tr>");
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(count(run.dom, "<svg class=\"samples\""), rows);
  EXPECT_EQ(count(run.dom, "class=\"median\""), rows);
  EXPECT_NE(results.find("<td>MiB/s</td>"), std::string::npos);
  EXPECT_NE(results.find("<td>IOPS</td>"), std::string::npos);
  EXPECT_NE(run.dom.find("<table class=\"machine\">"), std::string::npos);

  auto cmp = render(srv.url() + "/compare?test=mem.copy%2Fv1&run=" + id);
  ASSERT_TRUE(cmp.ok);
  EXPECT_EQ(cmp.console, "");
  EXPECT_EQ(count(cmp.dom, "<svg class=\"distribution\""), 1);
  EXPECT_EQ(count(cmp.dom, "<line class=\"this-run\""), 1);
  EXPECT_NE(cmp.dom.find("2 stored runs"), std::string::npos);
  EXPECT_NE(cmp.dom.find("better than 1 of 2 runs"), std::string::npos);

  auto filtered =
      render(srv.url() + "/compare?test=mem.copy%2Fv1&cpu=Intel(R)%20Core(TM)%20i5-8250U%20CPU%20%40%201.60GHz");
  EXPECT_EQ(filtered.console, "");
  EXPECT_NE(filtered.dom.find("1 stored run,"), std::string::npos);
  EXPECT_NE(filtered.dom.find("<option value=\"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\" selected=\"\">"),
            std::string::npos);
}

TEST(Chromium, HostileTextStaysText) {
  if (chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh test installs it)";
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  j["machine"]["cpu"]["model"] = "<img src=x onerror=alert(1)><script>alert(2)</script>";
  j["machine"]["gpus"][0]["model"] = "</td></tr></table><h1 id=owned>owned</h1>";
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201);
  auto run = render(srv.url() + "/runs/" + json::parse(res->body)["id"].get<std::string>());
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(run.dom.find("<img"), std::string::npos);
  EXPECT_EQ(run.dom.find("<script"), std::string::npos);
  EXPECT_EQ(run.dom.find("id=\"owned\""), std::string::npos);
  EXPECT_NE(run.dom.find("&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(count(section(section(run.dom, "<table class=\"results\">", "</table>"), "<tbody>", "</tbody>"), "<tr>"),
            10);
}

}  // namespace
}  // namespace pelmora::testing
