#include "server/store/rows.hpp"

#include <algorithm>

namespace pelmora::server {

Status insertRows(Conn& c, std::string_view head, std::string_view tail, std::size_t columns,
                  const std::vector<Value>& values) {
  std::string tuple = "(";
  for (std::size_t i = 0; i < columns; ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ")";
  const std::size_t rows = values.size() / columns;
  std::span<const Value> all(values);
  for (std::size_t at = 0; at < rows; at += kRowsPerStatement) {
    std::size_t n = std::min(kRowsPerStatement, rows - at);
    std::string sql(head);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ", ";
      sql += tuple;
    }
    sql += tail;
    if (auto done = c.query(sql, all.subspan(at * columns, n * columns)); !done) return fail(done.error());
  }
  return {};
}

}  // namespace pelmora::server
