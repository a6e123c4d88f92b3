// The service's counters in the Prometheus text format, for a page on an address of its
// own. Labels are the service's own words (routes, status codes, reasons): never a
// client's address, a key or a model name.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace pelmora::server {

class Metrics {
 public:
  // An answer: its route ("other" when none matched), status and time taken.
  void answered(const std::string& route, int status, double seconds);
  void runAccepted();
  // A run refused or not stored, by reason ("invalid", "too_large", ...).
  void runRefused(const std::string& reason);
  // A run that was already stored (answered with that run).
  void runRepeated();
  void rateLimited();
  void databaseError();

  // What the page also shows, read when it is asked for.
  struct Gauges {
    int64_t openConnections = 0;
    int64_t poolWaits = 0;
  };
  std::string text(const Gauges& g) const;

 private:
  // Upper bounds of the answer time histogram, in seconds.
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};
  struct Histogram {
    std::array<uint64_t, kBounds.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> requests_;
  std::map<std::string, Histogram> times_;
  std::map<std::string, uint64_t> refused_;
  uint64_t accepted_ = 0, repeated_ = 0, rateLimited_ = 0, dbErrors_ = 0;
};

}  // namespace pelmora::server
