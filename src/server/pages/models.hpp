// What the model pages, the model search and the ranking show, as records that the JSON
// API writes as they are and the HTML pages render.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result/records.hpp"

namespace pelmora::server::pages {

using result::Keep;
using result::OmitEmpty;

struct ModelEntry {
  std::string Name;
  int64_t Runs = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.Name, Keep);
    f("runs", s.Runs, Keep);
  }
};

// Models of each kind whose name starts with the query (any letter case); the most
// measured first.
struct ModelSearch {
  std::string Query;
  std::vector<ModelEntry> Processor, Drive, Graphics;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("query", s.Query, Keep);
    f("processor", s.Processor, Keep);
    f("drive", s.Drive, Keep);
    f("graphics", s.Graphics, Keep);
  }
};

struct HistogramBar {
  double From = 0, To = 0;
  int64_t Runs = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("from", s.From, Keep);
    f("to", s.To, Keep);
    f("runs", s.Runs, Keep);
  }
};

struct ListedRun {
  std::string ID, URL;
  double Value = 0;
  std::string ReceivedAt;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, Keep);
    f("url", s.URL, Keep);
    f("value", s.Value, Keep);
    f("received_at", s.ReceivedAt, Keep);
  }
};

// One test of a model: its compared results' count, median, 10th and 90th percentiles,
// histogram and best runs.
struct ModelTest {
  std::string Test, Label, Unit;
  bool HigherIsBetter = false;
  int64_t Runs = 0;
  double Median = 0, P10 = 0, P90 = 0;
  std::vector<HistogramBar> Histogram;
  std::vector<ListedRun> Best;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("test", s.Test, Keep);
    f("label", s.Label, Keep);
    f("unit", s.Unit, Keep);
    f("higher_is_better", s.HigherIsBetter, Keep);
    f("runs", s.Runs, Keep);
    f("median", s.Median, Keep);
    f("p10", s.P10, Keep);
    f("p90", s.P90, Keep);
    f("histogram", s.Histogram, Keep);
    f("best", s.Best, Keep);
  }
};

struct ModelView {
  std::string Kind, Name;
  std::vector<ModelTest> Tests;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.Kind, Keep);
    f("name", s.Name, Keep);
    f("tests", s.Tests, Keep);
  }
};

// A page of one model's results in one test, best first; Next is the cursor of the
// following page (empty on the last).
struct ModelRunPage {
  std::vector<ListedRun> Runs;
  std::string Next;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("runs", s.Runs, Keep);
    f("next", s.Next, OmitEmpty);
  }
};

struct RankedModel {
  std::string Name;
  int64_t Runs = 0;
  double Median = 0, P10 = 0, P90 = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.Name, Keep);
    f("runs", s.Runs, Keep);
    f("median", s.Median, Keep);
    f("p10", s.P10, Keep);
    f("p90", s.P90, Keep);
  }
};

// The models of a test's kind with enough compared results, best median first.
struct Ranking {
  std::string Test, Label, Unit, Kind;
  bool HigherIsBetter = false;
  int64_t MinRuns = 0;
  std::vector<RankedModel> Models;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("test", s.Test, Keep);
    f("label", s.Label, Keep);
    f("unit", s.Unit, Keep);
    f("kind", s.Kind, Keep);
    f("higher_is_better", s.HigherIsBetter, Keep);
    f("min_runs", s.MinRuns, Keep);
    f("models", s.Models, Keep);
  }
};

std::string modelPage(const ModelView& v);
std::string modelSearchPage(const ModelSearch& v);
// The lists of models by kind with their counts (the index shows the most common).
std::string commonModels(const ModelSearch& v);
std::string rankingPage(const Ranking& v);
// The link to a model's page.
std::string modelLink(const std::string& kind, const std::string& name);

}  // namespace pelmora::server::pages
