#include "server/serve.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "server/http/server.hpp"
#include "server/log.hpp"
#include "server/service.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

// Opens the database and reads the key secrets; logs what failed. The exit status when
// something did.
std::optional<int> openStore(const Config& cfg, std::FILE* log, std::unique_ptr<Store>& store, KeySecrets& keys) {
  auto opened = Store::Open(cfg.database, cfg.dbConnections);
  if (!opened) {
    logLine(log, "error", "cannot open the database", {{"error", opened.error().text()}});
    return 1;
  }
  store = std::move(*opened);
  auto salt = store->keySalt();
  if (!salt) {
    logLine(log, "error", "cannot read the key salt", {{"error", salt.error().text()}});
    return 1;
  }
  auto pepper = usedPepper(cfg, true);
  if (!pepper) {
    logLine(log, "error", "cannot read the key pepper", {{"error", pepper.error().text()}});
    return 1;
  }
  keys = {*salt, *pepper};
  if (auto st = store->usePepper(keys); !st) {
    logLine(log, "error", "cannot use the key pepper", {{"error", st.error().text()}});
    return 1;
  }
  return std::nullopt;
}

HTTPLimits limitsOf(const Config& cfg) {
  HTTPLimits limits;
  limits.maxBody = kMaxBody;
  limits.maxHeader = kMaxHeader;
  limits.requestTimeout = cfg.requestTimeout;
  limits.maxConnections = cfg.maxConnections;
  limits.maxPerNetwork = cfg.maxConnectionsPerAddress;
  limits.v4Prefix = cfg.v4Prefix;
  limits.v6Prefix = cfg.v6Prefix;
  limits.workers = cfg.threads;
  limits.unlimitedPeers = cfg.trustedProxies;
  return limits;
}

// Whether every trusted proxy can reach the bound socket; logs the first that cannot.
bool proxiesCanConnect(const Config& cfg, const HTTPServer& srv, std::FILE* log) {
  // A proxy of the other address family can never connect, so its X-Forwarded-For would
  // never be believed and every client would share the proxy's rate limit.
  for (const auto& proxy : cfg.trustedProxies) {
    bool v4 = proxy.find(':') == std::string::npos;
    if (v4 ? srv.takesIPv4() : srv.takesIPv6()) continue;
    logLine(log, "error",
            format("-trusted-proxy %s can never connect: %s takes only %s peers", proxy.c_str(), cfg.listen.c_str(),
                   v4 ? "IPv6" : "IPv4"),
            {{"proxy", proxy}, {"address", cfg.listen}});
    return false;
  }
  return true;
}

// Serves until SIGTERM or SIGINT, taken from stopSignals by a thread of its own; ready
// runs once that thread is there. False when requests were still being handled at the
// end.
bool serveUntilStopped(HTTPServer& srv, const sigset_t& stopSignals, std::FILE* log,
                       const std::function<void()>& ready) {
  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (!finished) {
      logLine(log, "info", "stopping", {{"signal", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?"}});
      srv.stop();
    }
  });
  ready();
  // Returns once the listening socket is closed and the requests in hand are answered
  // (an accepted run is stored and answered before exit), or the stop time has passed.
  bool drained = srv.run();
  finished = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return drained;
}

// Deletes the runs older than the retention setting, a small batch per transaction so
// that runs arriving meanwhile wait little, at start and then every hour, until it goes.
class Retention {
 public:
  Retention(Store& store, int days, std::FILE* log) : store_(store), days_(days), log_(log) {
    if (days_ > 0) thread_ = std::thread([this] { loop(); });
  }
  ~Retention() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

 private:
  static constexpr int kBatch = 100;
  void loop() {
    using namespace std::chrono;
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      int64_t total = 0;
      // Counted back in hours, which no allowed setting overflows (the clock's nanoseconds
      // reach only about 292 years from 1970); a cutoff before the clock's first hour is
      // that hour, earlier than any run it stamped.
      const auto now = system_clock::now();
      const auto hour = floor<hours>(now);
      const auto earliest = time_point_cast<hours>(system_clock::time_point::min()) + hours(1);
      const auto cutoffHour = std::max(hour - hours(24) * days_, earliest);
      auto cutoff = timeText(time_point_cast<system_clock::duration>(cutoffHour) + (now - hour), true);
      for (;;) {
        auto n = store_.deleteOlderThan(cutoff, kBatch);
        if (!n) {
          logLine(log_, "error", "retention", {{"error", n.error().text()}});
          break;
        }
        total += *n;
        if (*n < kBatch) break;
        lock.lock();
        bool stopping = wake_.wait_for(lock, milliseconds(50), [this] { return stop_; });
        lock.unlock();
        if (stopping) break;
      }
      if (total > 0) logLine(log_, "info", "deleted runs past the retention", {{"runs", total}, {"days", days_}});
      lock.lock();
      wake_.wait_for(lock, hours(1), [this] { return stop_; });
    }
  }

  Store& store_;
  int days_;
  std::FILE* log_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A host as an address writes it: an IPv6 one in brackets.
std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The metrics page on an address of its own, served by a thread of its own.
class MetricsPage {
 public:
  MetricsPage(const Service& svc, const Store& store, const HTTPServer& pub, std::FILE* log) {
    routes_.get("/metrics", [&svc, &store, &pub](const Request&, Response& res) {
      res.setHeader("Cache-Control", "no-store");
      res.setContent(svc.metrics().text({pub.openConnections(), store.poolWaits()}),
                     "text/plain; version=0.0.4; charset=utf-8");
    });
    HTTPLimits limits;
    limits.workers = 2;
    limits.maxConnections = 64;
    server_ = std::make_unique<HTTPServer>(routes_, limits, log);
  }
  ~MetricsPage() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  // Listens on listen and serves; the address it listens on.
  Result<std::string> start(const std::string& listen) {
    auto hp = splitHostPort(listen);
    if (!hp) return fail(hp.error());
    auto port = server_->bind(hp->first, hp->second);
    if (!port) return fail(port.error());
    thread_ = std::thread([this] { server_->run(); });
    return format("http://%s:%d", urlHost(hp->first).c_str(), *port);
  }

 private:
  Router routes_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
};

}  // namespace

int Serve(const Config& cfg, std::FILE* log) {
  // Every line logged is written before the process ends, however it ends here.
  struct FlushAtEnd {
    std::FILE* log;
    ~FlushAtEnd() { flushLog(log); }
  } flushAtEnd{log};
  // SIGTERM and SIGINT are taken by one thread with sigwait; every other thread,
  // including the request workers created below, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes early must not end the process.
  signal(SIGPIPE, SIG_IGN);

  auto hp = splitHostPort(cfg.listen);
  if (!hp) {
    logLine(log, "error", "bad listen address", {{"error", hp.error().text()}});
    return 2;
  }
  std::unique_ptr<Store> store;
  KeySecrets keys;
  if (auto failed = openStore(cfg, log, store, keys)) return *failed;

  store->watchHealth();

  Router routes;
  Service svc(cfg, *store, std::move(keys), log);
  svc.install(routes);
  HTTPServer srv(routes, limitsOf(cfg), log);
  bool tls = !cfg.tlsCert.empty();
  if (tls) {
    if (auto st = srv.useTLS(cfg.tlsCert, cfg.tlsKey); !st) {
      logLine(log, "error", "cannot load the TLS certificate or key",
              {{"cert", cfg.tlsCert}, {"key", cfg.tlsKey}, {"error", st.error().text()}});
      return 1;
    }
  }

  auto [host, port] = *hp;
  auto bound = srv.bind(host, port);
  if (!bound) {
    logLine(log, "error", "cannot listen", {{"address", cfg.listen}, {"error", bound.error().text()}});
    return 1;
  }
  port = *bound;
  if (!proxiesCanConnect(cfg, srv, log)) return 2;
  std::string shownHost = urlHost(host);
  std::string own = format("%s://%s:%d", tls ? "https" : "http", shownHost.c_str(), port);
  // Links name a host a client can reach: not the unspecified address of a socket that
  // takes every interface, but this machine's name.
  std::string linkHost = shownHost;
  if (host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    linkHost = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
  }
  svc.setBaseURL(cfg.baseURL.empty() ? format("%s://%s:%d", tls ? "https" : "http", linkHost.c_str(), port)
                                     : cfg.baseURL);

  std::optional<MetricsPage> metrics;
  if (!cfg.metricsListen.empty()) {
    metrics.emplace(svc, *store, srv, log);
    auto at = metrics->start(cfg.metricsListen);
    if (!at) {
      logLine(log, "error", "cannot listen", {{"address", cfg.metricsListen}, {"error", at.error().text()}});
      return 1;
    }
    logLine(log, "info", "metrics listening", {{"address", *at}});
  }
  Retention retention(*store, cfg.retentionDays, log);

  bool drained = serveUntilStopped(srv, stopSignals, log, [&] {
    logLine(log, "info", "listening",
            {{"address", own},
             {"database", std::string(engineName(store->engine()))},
             {"rate_interval_s", static_cast<int64_t>(cfg.rateInterval.count())}});
  });
  if (!drained) {
    // A request worker is still inside a handler: the store cannot be closed under it.
    logLine(log, "error", "stopped with requests still being handled");
    flushLog(log);
    std::_Exit(1);
  }
  logLine(log, "info", "stopped");
  return 0;
}

}  // namespace pelmora::server
