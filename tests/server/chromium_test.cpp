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
  EXPECT_NE(cmp.dom.find("2 runs compared"), std::string::npos);
  EXPECT_NE(cmp.dom.find("faster than 50 % of 2 runs (1 of them)"), std::string::npos);

  auto filtered =
      render(srv.url() + "/compare?test=mem.copy%2Fv1&cpu=Intel(R)%20Core(TM)%20i5-8250U%20CPU%20%40%201.60GHz");
  EXPECT_EQ(filtered.console, "");
  EXPECT_NE(filtered.dom.find("1 run compared,"), std::string::npos);
  EXPECT_NE(filtered.dom.find("<option value=\"Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\" selected=\"\">"),
            std::string::npos);
}

// A page's HTML in a file of dir that loads its style sheet from base, for a page that a
// browser cannot fetch by itself (the answer to a form).
std::string pageFile(const std::string& base, std::string html, const TempDir& dir) {
  html.insert(html.find("<head>") + 6, "<base href=\"" + base + "/\">");
  std::ofstream(dir / "posted.html") << html;
  return "file://" + (dir / "posted.html");
}

// A screenshot of url at a window width (the height takes the whole page), kept in
// PELMORA_SCREENSHOT_DIR when set; the PNG's width as the file says it.
int screenshot(const std::string& url, int width, const std::string& name) {
  TempDir profile;
  const char* keep = std::getenv("PELMORA_SCREENSHOT_DIR");
  std::string file = keep && *keep ? std::string(keep) + "/" + name + ".png" : profile / "shot.png";
  std::string cmd = "timeout 90 " + chromiumPath() +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                    " --disable-sync --no-first-run --disable-dev-shm-usage --hide-scrollbars --user-data-dir=" +
                    profile.path() + " --window-size=" + std::to_string(width) + ",2400 --screenshot=" + file + " '" +
                    url + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::string png = readFile(file);
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return -1;
  auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(png[i])); };
  return (byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19);
}

// How a page lays out in a viewport of a given width, measured in the browser: the
// smallest chart text in CSS pixels, the width of the page itself, and whether every table
// sits in a box that scrolls sideways. The service's pages run no script, so a measuring
// page loaded from a file holds a copy of the page in a frame of that width (headless
// windows cannot be made as narrow as a phone), its style sheet still from the service.
json measureHTML(const std::string& base, std::string html, int width) {
  TempDir dir;
  html.insert(html.find("<head>") + 6, "<base href=\"" + base + "/\">");
  std::string literal = json(html).dump();
  for (std::size_t at = 0; (at = literal.find("</", at)) != std::string::npos;) literal.replace(at, 2, "<\\/");
  std::string parent =
      "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"f\" style=\"border:0;width:" + std::to_string(width) +
      "px;height:900px\"></iframe><script>const f=document.getElementById('f');f.onload=()=>{"
      "const d=f.contentDocument,w=f.contentWindow;let min=1e9;for(const t of d.querySelectorAll('svg text')){"
      "const m=t.ownerSVGElement.getScreenCTM();min=Math.min(min,parseFloat(w.getComputedStyle(t).fontSize)*m.a);}"
      "let boxed=true,scrolls=false;for(const t of d.querySelectorAll('table')){const p=t.parentElement;"
      "if(!p.classList.contains('scroll')||w.getComputedStyle(p).overflowX!=='auto')boxed=false;"
      "if(p.scrollWidth>p.clientWidth+1)scrolls=true;}"
      "const r=document.createElement('pre');r.id='measured';r.textContent=JSON.stringify({minText:min,"
      "pageWidth:d.documentElement.scrollWidth,window:w.innerWidth,boxed:boxed,scrolls:scrolls,"
      "texts:d.querySelectorAll('svg text').length});document.body.appendChild(r);};f.srcdoc=" +
      literal + ";</script></body></html>";
  std::ofstream(dir / "page.html") << parent;
  std::string cmd = "timeout 90 " + chromiumPath() +
                    " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                    " --disable-sync --no-first-run --disable-dev-shm-usage --hide-scrollbars --user-data-dir=" +
                    dir.path() + "/profile --window-size=1400,1000 --virtual-time-budget=5000 --dump-dom 'file://" +
                    (dir / "page.html") + "' >" + (dir / "dom") + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::string found = section(readFile(dir / "dom"), "<pre id=\"measured\">", "</pre>");
  if (found.empty()) return {};
  // The page shows its JSON with quotes written as &quot;.
  std::string_view raw = std::string_view(found).substr(found.find('>') + 1);
  std::string text;
  for (std::size_t at = 0;;) {
    std::size_t q = raw.find("&quot;", at);
    text.append(raw.substr(at, q == std::string_view::npos ? std::string_view::npos : q - at));
    if (q == std::string_view::npos) break;
    text += '"';
    at = q + 6;
  }
  return json::parse(text, nullptr, false);
}

json measure(const std::string& base, const std::string& path, int width) {
  return measureHTML(base, get(base, path)->body, width);
}

TEST(Chromium, NewPagesReadableAtDesktopAndPhoneWidths) {
  if (chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh test installs it)";
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  j["results"][5]["warnings"] = {
      "other programs used 54% of the processor time during this test, so its figure "
      "may be low"};
  std::string a = json::parse(postRun(srv.url(), j.dump(), "shots-of-the-pages")->body)["id"];
  std::vector<std::string> ids = {a};
  for (int i = 0; i < 12; ++i) {
    auto k = json::parse(fixture("run-desktop.json"));
    double v = 9000 + 900 * i;
    k["results"][4]["samples"] = {v, v, v};
    k["results"][4]["value"] = v;
    k["machine"]["kernel"] = i % 2 ? "6.12.0-1-amd64" : "6.1.0-28-amd64";
    ids.push_back(json::parse(postRun(srv.url(), k.dump(), "shots-of-the-pages")->body)["id"]);
  }
  // A machine whose memory runs in one channel: a low copy figure, with its reason.
  auto low = json::parse(fixture("run-desktop.json"));
  low["machine"]["memory"]["channels"] = 1;
  low["results"][4]["samples"] = {5000, 5010, 5020};
  low["results"][4]["value"] = 5010;
  std::string lowId = json::parse(postRun(srv.url(), low.dump(), "shots-of-the-pages")->body)["id"];
  httplib::Client c(srv.url());
  TempDir posted;
  std::string history = c.Post("/account", "key=shots-of-the-pages", "application/x-www-form-urlencoded")->body;
  ASSERT_NE(history.find("<svg class=\"history\""), std::string::npos);
  struct Page {
    const char* name;
    std::string path;
    std::string html;  // a page answering a form, measured from its text
  } pages[] = {
      {"run", "/runs/" + a, ""},
      {"run-low", "/runs/" + lowId, ""},
      {"compare", "/compare?test=mem.copy%2Fv1&run=" + a, ""},
      {"side-by-side", "/compare?a=" + a + "&b=" + ids[5], ""},
      {"index", "/", ""},
      {"search", "/models?q=amd", ""},
      {"model", "/models/processor?name=AMD%20Ryzen%207%205800X%208-Core%20Processor", ""},
      {"ranking", "/ranking?test=mem.copy%2Fv1", ""},
      {"history", "", history},
  };
  for (const auto& p : pages) {
    for (int width : {1280, 390}) {
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(width) + " px");
      std::string url = p.html.empty() ? srv.url() + p.path : pageFile(srv.url(), p.html, posted);
      EXPECT_EQ(screenshot(url, width, std::string(p.name) + "-" + std::to_string(width)), width);
      auto m = p.html.empty() ? measure(srv.url(), p.path, width) : measureHTML(srv.url(), p.html, width);
      ASSERT_TRUE(m.is_object()) << "the measuring page did not report";
      EXPECT_EQ(m["window"], width);
      // Nothing is cut off: the page is no wider than the window, wide tables scroll.
      EXPECT_LE(m["pageWidth"].get<int>(), width);
      EXPECT_TRUE(m["boxed"].get<bool>());
      // On a phone the tables stack: no box scrolls sideways either.
      if (width == 390) {
        EXPECT_FALSE(m["scrolls"].get<bool>());
      }
      // Chart text at least 12 px, on the desktop and on the phone.
      if (m["texts"].get<int>() > 0) {
        EXPECT_GE(m["minText"].get<double>(), 12.0);
      }
    }
  }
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
