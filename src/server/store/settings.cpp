// The service's own rows in the settings table: the salt and pepper of account keys.
#include "server/keys.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

namespace {

// Renaming this row would make a database look as if it had no pepper yet, and usePepper would
// hash its account keys a second time.
constexpr const char* kPepperCheck = "key_pepper_check";

}  // namespace

// Processes that start together must end up with one salt, so the stored value is returned and not
// the one made here.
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
    // If another process stored a salt since the read above, this insert changes nothing and the
    // read below picks up that salt.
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
  // Only this hash is stored, so a later start can compare peppers without the database holding
  // the pepper itself.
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
    // Reached only by the process that inserted the check value. Hashing the accounts in the same
    // transaction ties the two together: a check value without hashed accounts would stop later
    // starts from converting them.
    auto accounts = c.query("SELECT DISTINCT account FROM runs WHERE account IS NOT NULL", {});
    if (!accounts) return fail(accounts.error());
    // The list is distinct, so one update converts all runs of an account.
    for (const auto& row : *accounts) {
      auto old = cellText(row, 0);
      auto upd = c.query("UPDATE runs SET account = ? WHERE account = ?",
                         std::vector<Value>{hashKey(secrets.pepper, old), old});
      if (!upd) return fail(upd.error());
    }
    return {};
  });
}

}  // namespace pelmora::server
