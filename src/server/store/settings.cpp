// The service's own rows in the settings table: the salt and pepper of account keys and
// the write probe behind the health answer.
#include "server/keys.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

namespace {

constexpr const char* kPepperCheck = "key_pepper_check";

}  // namespace

Status Store::ping() {
  auto r = db_->reader();
  auto rows = r->query("SELECT 1", {});
  if (!rows) return fail(rows.error());
  return {};
}

Result<std::string> Store::keySalt() {
  {
    auto r = db_->reader();
    auto rows = r->query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string("key_salt")});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return cellText((*rows)[0], 0);
  }
  auto fresh = randomHex(32);
  if (!fresh) return fail(fresh.error());
  std::string salt;
  auto st = db_->transaction([&](Conn& c) -> Status {
    auto ins = c.query("INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
                       std::vector<Value>{std::string("key_salt"), *fresh});
    if (!ins) return fail(ins.error());
    auto rows = c.query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string("key_salt")});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("key salt was not stored");
    salt = cellText((*rows)[0], 0);
    return {};
  });
  if (!st) return fail(st.error());
  return salt;
}

Status Store::usePepper(const KeySecrets& secrets) {
  std::string check = hashKey(secrets.pepper, "pelmora-server key pepper check");
  return db_->transaction([&](Conn& c) -> Status {
    // Of several processes starting together, one inserts the check value; the others
    // wait for its commit and then compare.
    auto first =
        c.query("INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING RETURNING name",
                std::vector<Value>{std::string(kPepperCheck), check});
    if (!first) return fail(first.error());
    if (first->empty()) {
      auto kept = c.query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string(kPepperCheck)});
      if (!kept) return fail(kept.error());
      if (kept->empty() || cellText((*kept)[0], 0) != check)
        return fail("the key pepper is not the one this database's account keys were hashed with");
      return {};
    }
    auto accounts = c.query("SELECT DISTINCT account FROM runs WHERE account IS NOT NULL", {});
    if (!accounts) return fail(accounts.error());
    for (const auto& row : *accounts) {
      auto old = cellText(row, 0);
      auto upd = c.query("UPDATE runs SET account = ? WHERE account = ?",
                         std::vector<Value>{hashKey(secrets.pepper, old), old});
      if (!upd) return fail(upd.error());
    }
    return {};
  });
}

void Store::noteWrite(bool ok) {
  std::lock_guard lock(healthMu_);
  lastWriteOk_ = ok;
  if (ok) lastWriteAt_ = std::chrono::steady_clock::now();
}

bool Store::writable() {
  using namespace std::chrono;
  std::lock_guard probing(probeMu_);
  auto now = steady_clock::now();
  {
    std::lock_guard lock(healthMu_);
    bool stale = now - lastWriteAt_ >= seconds(10);
    if ((lastWriteOk_ && !stale) || now - lastProbeAt_ < seconds(2)) return lastWriteOk_;
    lastProbeAt_ = now;
  }
  // About the size of a run record, so that a nearly full disk fails the probe as it
  // would fail a run.
  auto filler = randomHex(8192);
  Status st = filler ? db_->transaction([&](Conn& c) -> Status {
    auto up = c.query(
        "INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
        std::vector<Value>{std::string("health_probe"), *filler});
    if (!up) return fail(up.error());
    return {};
  })
                     : Status(fail(filler.error()));
  noteWrite(static_cast<bool>(st));
  return static_cast<bool>(st);
}

}  // namespace pelmora::server
