/*
 * Sends many rows to the database in a few statements, in groups of up to kRowsPerStatement.
 * insertRows and deleteRows only compose the text around the rows; manyRows repeats it and binds
 * the matching slice of values. The groups are separate statements, so a caller that needs all or
 * nothing must open the transaction itself.
 */
#include "server/store/rows.hpp"

#include <algorithm>

namespace pelmora::server {

Status manyRows(Conn& c, const ManyRows& form, std::size_t columns, const std::vector<Value>& values) {
  // columns must not be zero. With 2 columns, 300 values are 150 rows, sent as 64, 64 and 22.
  const std::size_t rows = values.size() / columns;
  std::span<const Value> all(values);
  for (std::size_t at = 0; at < rows; at += kRowsPerStatement) {
    std::size_t n = std::min(kRowsPerStatement, rows - at);
    std::string sql(form.head);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) sql += form.separator;
      sql += form.row;
    }
    sql += form.tail;
    if (auto done = c.query(sql, all.subspan(at * columns, n * columns)); !done) return fail(done.error());
  }
  return {};
}

Status insertRows(Conn& c, std::string_view head, std::string_view tail, std::size_t columns,
                  const std::vector<Value>& values) {
  std::string tuple = "(";
  for (std::size_t i = 0; i < columns; ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ")";
  return manyRows(c, {head, tuple, ", ", tail}, columns, values);
}

Status deleteRows(Conn& c, std::string_view table, std::string_view condition,
                  std::initializer_list<std::string_view> keys, const std::vector<Value>& values) {
  // AND binds tighter than OR, so the parentheses keep every row under condition.
  std::string head = "DELETE FROM " + std::string(table) + " WHERE " + std::string(condition) + " AND (";
  std::string row = "(";
  for (auto k = keys.begin(); k != keys.end(); ++k)
    row += (k == keys.begin() ? "" : " AND ") + std::string(*k) + " = ?";
  row += ")";
  return manyRows(c, {head, row, " OR ", ")"}, keys.size(), values);
}

}  // namespace pelmora::server
