/*
 * Pins how form bodies and query strings are split and decoded, and how a request's parameters and
 * headers are looked up, with no server running.
 */
#include <gtest/gtest.h>

#include "server/http/message.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

TEST(Form, ValuesAreDecoded) {
  auto formValue = [](std::string_view body, std::string_view name) { return valueOf(parseForm(body), name); };
  EXPECT_EQ(formValue("a=1&key=abc%2B+d", "key"), "abc+ d");
  EXPECT_EQ(formValue("key=", "key"), "");
  EXPECT_EQ(formValue("x=1", "key"), "");
  EXPECT_EQ(formValue("key=%zz", "key"), "%zz");
}

TEST(Form, QueryStringsAndHeaders) {
  Request req;
  // The leading & and the doubled && add nothing, while a bare c counts as present but empty: a
  // twice, b and c make four entries.
  req.query = parseForm("&a=1&b=x+y&a=2&&c");
  req.headers.emplace("X-Pelmora-Key", "k1");
  req.headers.emplace("x-pelmora-key", "k2");
  EXPECT_EQ(req.query.size(), 4u);
  EXPECT_EQ(req.param("a"), "1");
  EXPECT_EQ(req.param("b"), "x y");
  EXPECT_TRUE(req.hasParam("c"));
  EXPECT_EQ(req.param("c"), "");
  EXPECT_FALSE(req.hasParam("d"));
  // Letter case is ignored, and the value added first wins.
  EXPECT_EQ(req.header("X-PELMORA-KEY"), "k1");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  Response res;
  EXPECT_EQ(res.status, 200);
  res.setContent("{}", "application/json");
  EXPECT_EQ(res.headers.find("content-type")->second, "application/json");
}

}  // namespace
}  // namespace pelmora::server
