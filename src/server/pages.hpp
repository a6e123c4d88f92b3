// The HTML pages, rendered from data already read from the store. Pure functions: the
// service fetches, these format.
#pragma once

#include <string>
#include <vector>

#include "result/records.hpp"
#include "server/store.hpp"

namespace pelmora::server {

struct RunView {
  std::string id, receivedAt, status;
  std::vector<std::string> flags;
  result::Run run;
};

std::string runPage(const RunView& v);

struct CompareView {
  std::string test;  // a catalogue id
  std::string cpuFilter, diskFilter;
  std::vector<std::string> cpuModels, diskModels;
  std::vector<Point> points;  // lowest first
  bool truncated = false;     // more runs exist than points holds
  std::string runId;          // the run to mark, when given and found
  std::optional<double> runValue;
};

std::string comparePage(const CompareView& v);

// The key form, and the list of the runs of one key (or a note that there are none).
std::string accountPage(const std::vector<RunSummary>* runs, bool badKey);

std::string indexPage(const std::vector<RunSummary>& recent);

// A short page for 404 and other refusals.
std::string messagePage(const std::string& title, const std::string& text);

// The name of a result as the run page shows it: the catalogue label, with the device's
// name and index in front for a result measured on one device.
std::string resultName(const result::Machine& m, const result::Result& r);

}  // namespace pelmora::server
