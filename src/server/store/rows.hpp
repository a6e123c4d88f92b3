// Many rows in one statement: the store writes runs, results and counts a few statements
// per group of runs instead of one per row.
#pragma once

#include <cstddef>
#include <initializer_list>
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

// The statement text around the rows: head, then row for each row with separator between
// them, then tail.
struct ManyRows {
  std::string_view head, row, separator, tail;
};
Status manyRows(Conn& c, const ManyRows& form, std::size_t columns, const std::vector<Value>& values);

// Deletes the rows of table that meet condition and whose key columns equal one of the
// rows of values (the keys' values one row after the other). Table, condition and keys
// are the program's own text, never outside input.
Status deleteRows(Conn& c, std::string_view table, std::string_view condition,
                  std::initializer_list<std::string_view> keys, const std::vector<Value>& values);

}  // namespace pelmora::server
