/*
 * Checks the helpers that adapt SQL text to PostgreSQL, recognize its addresses by their scheme
 * and mask the password in a URL.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "server/store/db.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

TEST(Sql, PlaceholdersAreNumberedOutsideQuotes) {
  // The quoted '?' uses up no number, so d gets $2.
  EXPECT_EQ(numberPlaceholders("SELECT a FROM t WHERE b = ? AND c = '?' AND d = ?"),
            "SELECT a FROM t WHERE b = $1 AND c = '?' AND d = $2");
  EXPECT_TRUE(isPostgresAddress("postgres:///x?host=/tmp"));
  EXPECT_TRUE(isPostgresAddress("postgresql://u@h/db"));
  EXPECT_FALSE(isPostgresAddress("/var/lib/pelmora/runs.db"));
  EXPECT_EQ(redactURL("postgres://u:secret@h/db"), "postgres://u:xxxxx@h/db");
}

}  // namespace
}  // namespace pelmora::server
