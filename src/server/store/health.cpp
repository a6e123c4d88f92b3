// The health of the store as the health endpoint tells it: a probe on a thread of its
// own, so that the answer never waits for the database.
#include "server/keys.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

namespace {

using Clock = std::chrono::steady_clock;

// A probe unanswered this long means the database does not answer.
constexpr auto kHealthPatience = std::chrono::milliseconds(500);
constexpr auto kProbeEvery = std::chrono::milliseconds(500);
// Without a run stored for this long, or after a failed write, the probe writes too.
constexpr auto kWriteProbeAfter = std::chrono::seconds(2);

}  // namespace

void Store::noteWrite(bool ok) {
  std::lock_guard lock(healthMu_);
  lastWriteOk_ = ok;
  if (!ok) return;
  lastWriteAt_ = Clock::now();
  probeOk_ = true;  // a run stored is the answer a probe waits for
}

void Store::noteFailure() {
  std::lock_guard lock(healthMu_);
  probeOk_ = false;
}

Store::Health Store::health() {
  std::lock_guard lock(healthMu_);
  bool unanswered = probing_ && Clock::now() - probeStartedAt_ > kHealthPatience;
  return {probeOk_ && lastWriteOk_ && !unanswered, schema_};
}

std::pair<bool, int> Store::probe() {
  auto& c = db_->prober();
  auto version = c.query("SELECT MAX(version) FROM schema_migrations", {});
  // The runs table itself: a lock held on it stops runs, so it stops the probe too.
  auto runs = version ? c.query("SELECT id FROM runs LIMIT 1", {}) : version;
  if (!version || !runs) return {false, 0};
  int schema = version->empty() ? 0 : static_cast<int>(cellInteger((*version)[0], 0));
  bool writeToo = false;
  {
    std::lock_guard lock(healthMu_);
    writeToo = !lastWriteOk_ || Clock::now() - lastWriteAt_ >= kWriteProbeAfter;
  }
  if (!writeToo) return {true, schema};
  // About the size of a run record, under a name of its own: the row takes new space.
  auto name = randomHex(8);
  auto filler = randomHex(4096);
  Status st = name && filler ? db_->transaction([&](Conn& w) -> Status {
    std::string key = "health_probe_" + *name;
    auto ins = w.query("INSERT INTO settings (name, value) VALUES (?, ?)", std::vector<Value>{key, *filler});
    if (!ins) return fail(ins.error());
    auto del = w.query("DELETE FROM settings WHERE name = ?", std::vector<Value>{key});
    if (!del) return fail(del.error());
    return {};
  })
                             : Status(fail("no random bytes for the health probe"));
  noteWrite(static_cast<bool>(st));
  return {static_cast<bool>(st), schema};
}

void Store::watchHealth() {
  auto first = probe();
  {
    std::lock_guard lock(healthMu_);
    probeOk_ = first.first;
    schema_ = first.second;
  }
  healthWatch_ = std::thread([this] {
    std::unique_lock lock(healthMu_);
    while (!healthWake_.wait_for(lock, kProbeEvery, [&] { return closing_; })) {
      probing_ = true;
      probeStartedAt_ = Clock::now();
      lock.unlock();
      auto [ok, schema] = probe();
      lock.lock();
      probing_ = false;
      probeOk_ = ok;
      if (ok) schema_ = schema;
    }
  });
}

Store::~Store() {
  {
    std::lock_guard lock(healthMu_);
    closing_ = true;
  }
  healthWake_.notify_all();
  if (healthWatch_.joinable()) healthWatch_.join();
}

}  // namespace pelmora::server
