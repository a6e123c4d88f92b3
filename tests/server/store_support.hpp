// Databases as older versions of the service left them, for the upgrade tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/store/store.hpp"

namespace pelmora::server {

// Applies the migrations up to version on w, as the version that stopped there did.
inline void migrateTo(Conn& w, int version) {
  ASSERT_TRUE(w.exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"));
  for (const auto& m : Migrations()) {
    if (m.version > version) break;
    for (const auto& sql : m.statements) ASSERT_TRUE(w.exec(sql)) << sql;
    ASSERT_TRUE(w.exec("INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", 'then')"));
  }
}

}  // namespace pelmora::server
