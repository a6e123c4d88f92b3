// What every kind of answer of the built pelmora-server carries, and how a run record
// with null in any place is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "raw_connection.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// The value of a header field in a raw answer, or "(none)".
std::string headerOf(const std::string& wire, const std::string& name) {
  // Without a blank line end is npos and the whole text is searched. Lines are split at \n, and
  // trim takes off the \r that remains. The first field of that name wins, in any letter case, and
  // a value keeps its own colons because only the first one separates.
  auto end = wire.find("\r\n\r\n");
  for (const auto& line : split(std::string_view(wire).substr(0, end), '\n')) {
    auto colon = line.find(':');
    if (colon != std::string::npos && equalFold(trim(line.substr(0, colon)), name)) return trim(line.substr(colon + 1));
  }
  return "(none)";
}

TEST(Answers, EveryKindCarriesTheSecurityHeaders) {
  TempDir dir;
  // The limit of two connections serves the last check. The cases of the table use one connection
  // at a time and stay below it.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0", "-max-connections-per-address", "2"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string body = fixture("run-desktop.json");
  std::string submission =
      "POST /api/v1/runs HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Ends the request as well, with the blank line after the fields. The "malformed" case does not
  // use it because it has to leave out Host, which HTTP/1.1 requires.
  const std::string close = "Host: t\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::vector<std::pair<std::string, std::string>> more;  // further fields and values
  } cases[] = {
      {"page", "GET / HTTP/1.1\r\n" + close, 200, {}},
      {"style sheet", "GET /static/style.css HTTP/1.1\r\n" + close, 200, {{"Cache-Control", "public, max-age=3600"}}},
      {"health", "GET /healthz HTTP/1.1\r\n" + close, 200, {{"Cache-Control", "no-store"}}},
      {"accepted run", submission, 201, {}},
      {"missing page", "GET /nowhere HTTP/1.1\r\n" + close, 404, {}},
      {"missing run in the API", "GET /api/v1/runs/nosuchrun HTTP/1.1\r\n" + close, 404, {}},
      {"wrong method", "POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n" + close, 405, {{"Allow", "GET, HEAD"}}},
      {"wrong method on a form", "DELETE /account HTTP/1.1\r\n" + close, 405, {{"Allow", "GET, HEAD, POST"}}},
      {"malformed", "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", 400, {}},
      {"coding", "POST /account HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n" + close, 501, {}},
      {"headers too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'b') + "\r\n" + close, 431, {}},
  };
  const std::pair<std::string, std::string> always[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  // Exactly one status is expected, so a second answer on the same connection fails too. A missing
  // field reads as "(none)" and therefore fails each comparison with a real value.
  auto check = [&](const char* name, const std::string& answer, int status, const auto& more) {
    EXPECT_EQ(statusesOf(answer), std::vector<int>{status}) << name << ":\n" << answer.substr(0, 400);
    EXPECT_NE(headerOf(answer, "Content-Security-Policy").find("default-src 'none'"), std::string::npos) << name;
    for (const auto& [field, value] : always) EXPECT_EQ(headerOf(answer, field), value) << name << ": " << field;
    for (const auto& [field, value] : more) EXPECT_EQ(headerOf(answer, field), value) << name << ": " << field;
    EXPECT_EQ(headerOf(answer, "Strict-Transport-Security"), "(none)") << name << ": plain HTTP";
  };
  // Raw connections are used because several of these requests are malformed on purpose, and the
  // answer is read to its end as it came over the wire.
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    conn.send(c.request);
    check(c.name, conn.receive(milliseconds(3000)), c.status, c.more);
  }
  // A network at its connection limit.
  RawConn first(srv.port(), "127.0.7.1"), second(srv.port(), "127.0.7.2"), third(srv.port(), "127.0.7.3");
  third.send(kHealth);
  check("over the connection limit", third.receive(milliseconds(3000)), 503,
        std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}});
}

// Links name a host a client can reach, not the unspecified address of the socket.
TEST(Answers, LinksOfAnAllInterfacesSocketNameTheMachine) {
  TempDir dir;
  // [::] listens on every interface, and port 0 lets the system pick a free port. The client below
  // connects over IPv4, so the socket has to take both families.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-listen", "[::]:0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  httplib::Client c("127.0.0.1", srv.port());
  auto res = c.Post("/api/v1/runs", fixture("run-desktop.json"), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(jsonMember(res->body, "url").rfind(format("http://%s:%d/runs/", host, srv.port()), 0), 0u) << res->body;
}

// Every place of a real run record, as the names the refusals give them
// ("machine.disks[0].model") and the JSON pointers that reach them.
void placesOf(const json& j, const std::string& name, const json::json_pointer& at,
              std::vector<std::pair<std::string, json::json_pointer>>& out) {
  // The root has an empty name and is left out, so the record as a whole is never replaced.
  // Objects and arrays are listed before their contents: machine.disks, then machine.disks[0],
  // then machine.disks[0].model.
  if (!name.empty()) out.emplace_back(name, at);
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      placesOf(it.value(), name.empty() ? it.key() : name + "." + it.key(), at / it.key(), out);
  else if (j.is_array())
    for (std::size_t i = 0; i < j.size(); ++i) placesOf(j[i], format("%s[%zu]", name.c_str(), i), at / i, out);
}

TEST(Answers, NullInAnyPlaceOfARunIsRefusedByItsPlace) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto run = json::parse(fixture("run-desktop.json"));
  std::vector<std::pair<std::string, json::json_pointer>> places;
  placesOf(run, "", json::json_pointer(), places);
  // Guards the loop below: with an empty or tiny list it would pass without testing much.
  ASSERT_GT(places.size(), 100u);
  httplib::Client c(srv.url());
  for (const auto& [name, at] : places) {
    // A fresh copy for each place, so that exactly one value is null at a time.
    json broken = run;
    broken[at] = nullptr;
    auto res = c.Post("/api/v1/runs", broken.dump(), "application/json");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 400) << name << ": " << res->body;
    // With exceptions turned off, text that is not JSON gives a discarded value, which the next
    // assertion reports together with the place.
    auto answer = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << name;
    EXPECT_EQ(answer["error"], "invalid run") << name;
    // The quotes belong to the search: the message must be a complete entry of the list, so a
    // longer path that merely ends in this name does not count.
    EXPECT_NE(answer["problems"].dump().find("\"" + name + " is null\""), std::string::npos)
        << name << ": " << res->body;
  }
  // A wrong type is named by its place as well.
  json wrong = run;
  // A number where text belongs; the refusal must give both the field and its full place.
  wrong["machine"]["disks"][0]["model"] = 42;
  auto res = c.Post("/api/v1/runs", wrong.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("into text field model at machine.disks[0].model"), std::string::npos) << res->body;
  // A control character other than NUL in any text outside the warnings.
  json control = run;
  // The escape character 0x1b begins a terminal control sequence, here the one that clears the
  // screen.
  control["machine"]["cpu"]["model"] = "AMD\x1b[2J Ryzen";
  res = c.Post("/api/v1/runs", control.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("machine.cpu.model holds a control character"), std::string::npos) << res->body;
  // The unchanged record is accepted last, which shows that the refusals above came from the
  // changed values and not from the fixture or from writing it out again.
  EXPECT_EQ(c.Post("/api/v1/runs", run.dump(), "application/json")->status, 201);
}

}  // namespace
}  // namespace pelmora::testing
