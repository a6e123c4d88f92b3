// The PostgreSQL engine: libpq, one prepared statement per distinct text per connection.
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <type_traits>

#include "base/text.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGResult = std::unique_ptr<PGresult, ResultDeleter>;

std::string pgMessage(PGconn* c) { return trim(PQerrorMessage(c)); }

// Every session, also one opened again after the server was lost: text in UTF-8, times
// in UTC, and no statement that waits without a bound.
const std::string kSessionSetup =
    std::string("SET client_encoding = 'UTF8'; SET TIME ZONE 'UTC'; ") + kPostgresTimeouts;

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(PGconn* c) : c_(c) {}
  ~PostgresConn() override { PQfinish(c_); }

  Result<Rows> query(const std::string& sql, std::span<const Value> params) override {
    return retried([&] { return run(sql, params); });
  }

  Status exec(const std::string& sql) override {
    return retried([&]() -> Status {
      PGResult res(PQexec(c_, sql.c_str()));
      auto status = PQresultStatus(res.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail("postgres: " + pgMessage(c_));
      return {};
    });
  }

 private:
  // Runs one attempt of a statement. A pooled connection the server has closed since
  // its last use (a restart, an administrator's kill, a cut network) fails its next
  // statement; it is then replaced and the statement run once more on the new session.
  // Only outside a transaction: inside one, the earlier statements died with the old
  // session and the caller must begin again.
  template <class F>
  std::invoke_result_t<F> retried(F attempt) {
    reconnectIfLost();
    bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
    auto r = attempt();
    if (!r && idle && PQstatus(c_) == CONNECTION_BAD) {
      reconnectIfLost();
      if (PQstatus(c_) == CONNECTION_OK) r = attempt();
    }
    return r;
  }

  Result<Rows> run(const std::string& sql, std::span<const Value> params) {
    auto it = names_.find(sql);
    if (it == names_.end()) {
      std::string name = format("s%zu", names_.size() + 1);
      PGResult prep(PQprepare(c_, name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr));
      if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return fail("postgres prepare: " + pgMessage(c_));
      it = names_.emplace(sql, name).first;
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> ptrs(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
              return;
            else if constexpr (std::is_same_v<T, int64_t>)
              texts[i] = std::to_string(v);
            else if constexpr (std::is_same_v<T, double>)
              texts[i] = shortestG(v);
            else
              texts[i] = v;
            ptrs[i] = texts[i].c_str();
          },
          params[i]);
    }
    PGResult res(
        PQexecPrepared(c_, it->second.c_str(), static_cast<int>(params.size()), ptrs.data(), nullptr, nullptr, 0));
    auto status = PQresultStatus(res.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return fail("postgres: " + pgMessage(c_));
    Rows rows;
    int n = PQntuples(res.get()), cols = PQnfields(res.get());
    rows.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
      Row row(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c)
        if (!PQgetisnull(res.get(), r, c))
          row[static_cast<std::size_t>(c)] =
              std::string(PQgetvalue(res.get(), r, c), static_cast<std::size_t>(PQgetlength(res.get(), r, c)));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // A restarted database server or a dropped connection: connect again; the prepared
  // statements died with the old session.
  void reconnectIfLost() {
    if (PQstatus(c_) != CONNECTION_BAD) return;
    PQreset(c_);
    names_.clear();
    if (PQstatus(c_) == CONNECTION_OK) PGResult(PQexec(c_, kSessionSetup.c_str()));
  }

  PGconn* c_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace

Result<std::unique_ptr<Conn>> openPostgres(const std::string& address) {
  // The address comes last, so that a connect_timeout it names wins over this default.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"3", address.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  auto conn = std::make_unique<PostgresConn>(raw);  // finishes raw on every way out
  if (!raw) return fail("connect to postgres: out of memory");
  if (PQstatus(raw) != CONNECTION_OK)
    return fail(format("connect to %s: %s", redactURL(address).c_str(), pgMessage(raw).c_str()));
  // Notices (such as "relation already exists, skipping") are not for the access log.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  if (auto st = conn->exec(kSessionSetup); !st) return fail(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace pelmora::server
