// Each comparison scope's lists are read from an index that holds the whole scope in the
// lists' order, so that a scope costs what its own results cost, not its processor's.
#include <gtest/gtest.h>

#include "server/store/db.hpp"
#include "server/store/store.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

TEST(ScopeIndex, EveryScopeHasItsIndex) {
  TempDir dir;
  ASSERT_TRUE(server::Store::Open(dir / "runs.db", 1));
  auto db = server::Db::Open(dir / "runs.db", 1);
  ASSERT_TRUE(db) << db.error().text();
  struct Case {
    const char* scope;
    const char* where;
    const char* index;
  } cases[] = {
      {"all", "r.test = 't' AND r.counted = 1", "results_in_buckets "},
      {"processor", "r.test = 't' AND r.cpu_model = 'c' AND r.counted = 1", "results_in_buckets_by_cpu "},
      {"disk", "r.test = 't' AND r.disk_model = 'd' AND r.counted = 1", "results_in_buckets_by_disk "},
      {"processor and disk", "r.test = 't' AND r.cpu_model = 'c' AND r.disk_model = 'd' AND r.counted = 1",
       "results_in_buckets_by_cpu_disk "},
  };
  for (const auto& c : cases) {
    for (const char* order : {"r.bucket, r.value", "r.bucket DESC, r.value DESC"}) {
      auto plan = (*db)->reader()->query(std::string("EXPLAIN QUERY PLAN SELECT r.run_id FROM results r WHERE ") +
                                             c.where + " ORDER BY " + order + " LIMIT 10",
                                         {});
      ASSERT_TRUE(plan) << plan.error().text();
      std::string text;
      for (const auto& row : *plan) text += server::cellText(row, 3) + "\n";
      EXPECT_NE(text.find(std::string("INDEX ") + c.index), std::string::npos) << c.scope << ":\n" << text;
      EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << c.scope << ":\n" << text;
    }
  }
}

}  // namespace
}  // namespace pelmora::testing
