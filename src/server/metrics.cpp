/*
 * Counts the service's answers, runs and database errors in memory and writes the totals out as
 * Prometheus text. The recording methods and text() take the same mutex, so one page shows all
 * counters at a single moment. Totals start at zero with each Metrics object and only grow; the
 * two gauges are handed in by the caller when the page is asked for.
 */
#include "server/metrics.hpp"

#include "base/text.hpp"

namespace pelmora::server {

namespace {

// A label value: the service's own words, escaped as the format asks all the same.
std::string label(const std::string& v) {
  std::string out;
  // A backslash or quote gets a backslash before it, and a line break becomes the two characters
  // \n, so a value can't end its quotes or its line early: a"b is written a\"b.
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Must come once before the samples of its family. The help text goes in as it is, so it must hold
// no line break.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

void Metrics::answered(const std::string& route, int status, double seconds) {
  std::lock_guard lock(mu_);
  // The conditional yields a temporary string in both cases, and binding it to a const reference
  // keeps it alive to the end of the method.
  const std::string& r = route.empty() ? std::string("other") : route;
  ++requests_[{r, status}];
  auto& h = times_[r];
  // Buckets are cumulative, as the format wants: 0.03 s raises the 0.05 bucket and the six above
  // it. An answer slower than 10 s raises none and shows only in count.
  for (std::size_t i = 0; i < kBounds.size(); ++i)
    if (seconds <= kBounds[i]) ++h.buckets[i];
  ++h.count;
  h.sum += seconds;
}

void Metrics::runAccepted() {
  std::lock_guard lock(mu_);
  ++accepted_;
}

void Metrics::runRefused(const std::string& reason) {
  std::lock_guard lock(mu_);
  // A reason has no line on the page until its first refusal makes the map entry.
  ++refused_[reason];
}

void Metrics::runRepeated() {
  std::lock_guard lock(mu_);
  ++repeated_;
}

void Metrics::rateLimited() {
  std::lock_guard lock(mu_);
  ++rateLimited_;
}

void Metrics::databaseError() {
  std::lock_guard lock(mu_);
  ++dbErrors_;
}

std::string Metrics::text(const Gauges& g) const {
  std::lock_guard lock(mu_);
  std::string out;
  family(out, "pelmora_http_requests_total", "counter", "Answers by route and status.");
  for (const auto& [k, n] : requests_)
    out += format("pelmora_http_requests_total{route=\"%s\",status=\"%d\"} %llu\n", label(k.first).c_str(), k.second,
                  static_cast<unsigned long long>(n));
  family(out, "pelmora_http_request_duration_seconds", "histogram", "Time from a request's routing to its answer.");
  for (const auto& [route, h] : times_) {
    std::string r = label(route);
    for (std::size_t i = 0; i < kBounds.size(); ++i)
      out += format("pelmora_http_request_duration_seconds_bucket{route=\"%s\",le=\"%s\"} %llu\n", r.c_str(),
                    shortestG(kBounds[i]).c_str(), static_cast<unsigned long long>(h.buckets[i]));
    // The +Inf bucket is the total count, which also covers answers above the last bound.
    out += format("pelmora_http_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %llu\n", r.c_str(),
                  static_cast<unsigned long long>(h.count));
    out += format("pelmora_http_request_duration_seconds_sum{route=\"%s\"} %s\n", r.c_str(), shortestG(h.sum).c_str());
    out += format("pelmora_http_request_duration_seconds_count{route=\"%s\"} %llu\n", r.c_str(),
                  static_cast<unsigned long long>(h.count));
  }
  // For families with one sample and no labels; these are written even at zero.
  auto counter = [&](const char* name, const char* help, uint64_t n) {
    family(out, name, "counter", help);
    out += format("%s %llu\n", name, static_cast<unsigned long long>(n));
  };
  counter("pelmora_runs_accepted_total", "Runs stored.", accepted_);
  counter("pelmora_runs_repeated_total", "Runs already stored, answered with that run.", repeated_);
  family(out, "pelmora_runs_refused_total", "counter", "Runs not stored, by reason.");
  for (const auto& [reason, n] : refused_)
    out += format("pelmora_runs_refused_total{reason=\"%s\"} %llu\n", label(reason).c_str(),
                  static_cast<unsigned long long>(n));
  counter("pelmora_rate_limited_total", "Answers 429 of the rate limit and of the key attempts.", rateLimited_);
  counter("pelmora_db_errors_total", "Database errors answered 503.", dbErrors_);
  counter("pelmora_db_pool_waits_total", "Times a request waited for a free database connection.",
          static_cast<uint64_t>(g.poolWaits));
  family(out, "pelmora_open_connections", "gauge", "Open client connections.");
  out += format("pelmora_open_connections %lld\n", static_cast<long long>(g.openConnections));
  return out;
}

}  // namespace pelmora::server
