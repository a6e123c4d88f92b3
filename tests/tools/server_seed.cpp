// Fills a results database with synthetic runs for load measurements:
//
//   server_seed DATABASE COUNT RUN-JSON [SPREAD]
//
// COUNT runs go in through the store's own bulk insert (10,000 to a transaction), each
// with the results of RUN-JSON scaled by a random factor of its machine (log-normal,
// SPREAD its standard deviation, 0.3 unless given; 0.003 crowds the figures into a few
// buckets, as many runs of one machine do) and rounded to four significant digits as the
// client rounds them, spread over 40 processor and 8 disk models. The first run keeps RUN-JSON as its record; its id is
// printed, for the page to load.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "base/text.hpp"
#include "result/json.hpp"
#include "result/catalogue.hpp"
#include "server/store/store.hpp"
#include "server/store/traits.hpp"

using namespace pelmora;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: server_seed DATABASE COUNT RUN-JSON [SPREAD]\n");
    return 2;
  }
  const double spread = argc == 5 ? std::atof(argv[4]) : 0.3;
  long count = std::atol(argv[2]);
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  result::Run run;
  if (auto st = result::decodeJSON(text.str(), run); !st) {
    std::fprintf(stderr, "server_seed: %s\n", st.error().text().c_str());
    return 1;
  }
  auto store = server::Store::Open(argv[1], 1);
  if (!store) {
    std::fprintf(stderr, "server_seed: %s\n", store.error().text().c_str());
    return 1;
  }
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> machine(0, spread);
  std::string first;
  std::vector<server::NewRun> batch;
  for (long i = 0; i < count; ++i) {
    server::NewRun r;
    r.id = format("seed%08ld", i);
    if (first.empty()) first = r.id;
    r.receivedAt = format("2026-%02ld-%02ldT%02ld:00:00.000Z", 1 + i % 12, 1 + i % 28, i % 24);
    r.status = server::RunStatus::OK;
    r.clientVersion = run.Client.Version;
    // One processor and one drive or graphics model in each set are the record's own, so
    // that the first run's standings and its models' pages read as many runs as the others.
    r.cpuModel = i % 40 == 0 ? run.Machine.CPU.Model : format("Processor model %ld", i % 40);
    r.memory = server::memorySummary(run.Machine);
    r.startedAt = "2026-01-01T00:00:00Z";
    r.record = i == 0 ? text.str() : "{}";
    double scale = i == 0 ? 1 : machine(rng);
    for (const auto& x : *run.Results) {
      // Four significant digits, as the client rounds its samples.
      char text[32];
      std::snprintf(text, sizeof text, "%.4g", x.Value * scale);
      double v = std::strtod(text, nullptr);
      auto [row, found] = result::Lookup(x.Test);
      std::string device = i % 8 == 0 ? server::deviceModelOf(run.Machine, x, row) : format("Disk model %ld", i % 8);
      r.results.push_back({x.Test, i == 0 ? x.Value : v, r.cpuModel, device, false});
    }
    batch.push_back(std::move(r));
    if (batch.size() == 10000 || i + 1 == count) {
      if (auto st = (*store)->insertRuns(batch); !st) {
        std::fprintf(stderr, "server_seed: %s\n", st.error().text().c_str());
        return 1;
      }
      batch.clear();
    }
  }
  std::printf("%s\n", first.c_str());
  return 0;
}
