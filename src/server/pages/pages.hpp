// The HTML pages, rendered from data already read from the store. Pure functions: the
// service fetches, these format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result/records.hpp"
#include "result/service_answers.hpp"
#include "server/store/store.hpp"

namespace pelmora::server::pages {

struct RunView {
  std::string id, receivedAt;
  RunStatus status = RunStatus::OK;
  std::vector<std::string> flags;
  result::Run run;
  // Where each result stands among the same hardware and among all runs.
  std::vector<result::ResultStanding> standings;
};

std::string runPage(const RunView& v);

struct CompareView {
  std::string test;  // a catalogue id
  std::string cpuFilter, diskFilter;
  std::vector<std::string> cpuModels, diskModels;
  Comparison cmp;
  std::string runId;  // the run to mark, when given and found
  std::optional<double> runValue;
  bool runCompared = false;                      // whether the marked result is among the compared ones
  std::string runName;                           // the marked result's name on its run page
  std::string runCPU, runMemory, runReceivedAt;  // what the nearest list shows of the marked run
  std::vector<std::string> runWhy;               // why the marked result is not compared
};

std::string comparePage(const CompareView& v);
// The same numbers as comparePage, as JSON.
std::string compareJSON(const CompareView& v);

// The histogram bars of a comparison page.
inline constexpr int kHistogramBars = 24;

// Two runs side by side: their machines with differing rows marked, and their results
// paired by test with the ratio of each pair.
struct SideBySideView {
  std::string idA, idB;
  result::Run a, b;
};
std::string sideBySidePage(const SideBySideView& v);

// The runs of one key, oldest first, each with its record decoded.
struct HistoryRun {
  std::string id, receivedAt;
  RunStatus status = RunStatus::OK;
  result::Run run;
};

// The history of each test over the runs of one key: a table per result in time order,
// with the change from the run before and what changed in the machine.
std::string historySection(const std::vector<HistoryRun>& runs);

// The key form, and the list of the runs of one key (or a note that there are none) with
// the history of each test over those runs (oldest first).
std::string accountPage(const std::vector<RunSummary>* runs, const std::vector<HistoryRun>* history, bool badKey);

// A run as the JSON read API returns it; record is the stored compact JSON.
std::string runJSON(const StoredRun& stored, const std::string& url);

struct ModelSearch;
// The search box, the most common models of each kind, the recent runs and the tests.
std::string indexPage(const std::vector<RunSummary>& recent, const ModelSearch& common);

// The sender's page of a run, reached through its claim token: the run, and forms to
// delete it or save it to an account, each carrying check.
std::string claimPage(const RunSummary& run, const std::string& token, const std::string& check);

// What the service keeps about a run and its sender, as its settings have it; or the
// operator's own text (plain, a blank line between paragraphs) when there is one.
struct PrivacyView {
  std::string operatorText;
  long rateSeconds = 0;  // one run per network in this time; 0: no limit
  int v4Prefix = 24, v6Prefix = 64;
  // What the access log keeps of an address: "full", "truncated" (its /24 or /48
  // network) or "none".
  std::string logged = "full";
  int retentionDays = 0;  // runs older than this are deleted; 0: kept for ever
};
std::string privacyPage(const PrivacyView& v);

// A short page for 404 and other refusals.
std::string messagePage(const std::string& title, const std::string& text);

// The name of a result as the run page shows it: the catalogue label, with the device's
// name and index in front for a result measured on one device.
std::string resultName(const result::Machine& m, const result::Result& r);

}  // namespace pelmora::server::pages
