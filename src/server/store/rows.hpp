// Many rows in one statement: the store writes runs, results and counts a few statements
// per group of runs instead of one per row.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

// The most rows one INSERT carries: within every engine's limit on bound parameters.
inline constexpr std::size_t kRowsPerStatement = 64;

// One INSERT over many rows, kRowsPerStatement at a time. head is "INSERT INTO t (a, b)
// VALUES ", tail what follows the rows (an ON CONFLICT clause or nothing), values the
// rows' columns one row after the other.
Status insertRows(Conn& c, std::string_view head, std::string_view tail, std::size_t columns,
                  const std::vector<Value>& values);

}  // namespace pelmora::server
