#include "server/validate.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/labels.hpp"

namespace pelmora::server {

namespace {

constexpr int kMaxCores = 4096;
constexpr int kMaxThreads = 8192;
constexpr std::size_t kMaxModules = 256;
// A sample spread wider than this (highest over lowest) leaves the result out.
constexpr double kNoisySpread = 10;

// A C0 or C1 control character (as UTF-8) or DEL anywhere in s.
bool hasControl(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

struct Checker {
  std::vector<std::string> problems;

  void add(std::string p) { problems.push_back(std::move(p)); }

  void text(const std::string& where, const std::string& s) {
    if (s.size() > kMaxText) add(format("%s is longer than %zu bytes", where.c_str(), kMaxText));
    // NUL is named by CheckJSONText, before the record is decoded.
    if (s.find('\0') == std::string::npos && hasControl(s)) add(where + " holds a control character");
  }

  // Every text field of a record, found through its field list.
  template <class T>
  void texts(const std::string& where, const T& rec) {
    T::fields(rec, [&](const char* key, const auto& field, result::Omit) {
      using F = std::decay_t<decltype(field)>;
      std::string at = where + "." + key;
      if constexpr (std::is_same_v<F, std::string>) text(at, field);
    });
  }
};

bool versionLike(const std::string& v) {
  if (v.empty() || v.size() > 32) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

// Walks the parser's events with the path of the current value.
class TextChecker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> problems;

  // The client never writes null; read as a value, it would be a zero or an empty entry.
  bool null() override {
    value();
    add(path() + " is null");
    return true;
  }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    value();
    if (s.find('\0') != string_t::npos) add(path() + " holds a NUL character");
    return true;
  }
  bool start_object(std::size_t) override {
    value();
    frames_.push_back(Frame{false, 0, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    f.key = k;
    if (k.find('\0') != string_t::npos)
      add(path() + " has a NUL character in its name");
    else if (!f.keys.insert(k).second)
      add(path() + " appears more than once");
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    frames_.push_back(Frame{true, 0, {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed = true;
    return false;
  }
  bool malformed = false;

 private:
  struct Frame {
    bool array;
    std::size_t index;  // of the next element, in a list
    std::string key;    // the current member, in an object
    std::set<std::string> keys;
  };

  // Called once per value before it is taken in: moves a list on to its next element.
  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  void add(std::string p) {
    // A hostile body can hold any number of faults; a few name the fault well enough.
    if (problems.size() < 100) problems.push_back(std::move(p));
  }

  std::string path() const {
    std::string out;
    for (const auto& f : frames_) {
      if (f.array)
        out += format("[%zu]", f.index - 1);
      else {
        if (!out.empty()) out += '.';
        out += printable(f.key.substr(0, 64));
      }
    }
    return out.empty() ? "the body" : out;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::vector<std::string> CheckJSONText(std::string_view json) {
  TextChecker ck;
  nlohmann::json::sax_parse(json, &ck);
  if (ck.malformed) return {};
  return std::move(ck.problems);
}

int nestingDepth(std::string_view json, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

namespace {

void checkClient(Checker& ck, const result::Run& run) {
  if (!versionLike(run.Client.Version)) ck.add("client.version is not a version number");
  if (run.Client.OS.empty()) ck.add("client.os is empty");
  if (run.Client.Arch.empty()) ck.add("client.arch is empty");
  ck.texts("client", run.Client);
}

void checkMachine(Checker& ck, const result::Run& run) {
  const auto& m = run.Machine;
  if (trimView(m.CPU.Model).empty()) ck.add("machine.cpu.model is empty");
  if (m.CPU.Cores < 1 || m.CPU.Cores > kMaxCores)
    ck.add(format("machine.cpu.cores %d is outside 1 to %d", m.CPU.Cores, kMaxCores));
  if (m.CPU.Threads < 1 || m.CPU.Threads > kMaxThreads)
    ck.add(format("machine.cpu.threads %d is outside 1 to %d", m.CPU.Threads, kMaxThreads));
  else if (m.CPU.Threads < m.CPU.Cores)
    ck.add("machine.cpu.threads is lower than machine.cpu.cores");
  if (m.MemoryBytes == 0) ck.add("machine.memory_bytes is zero");
  ck.texts("machine.cpu", m.CPU);
  ck.texts("machine", m);
  ck.texts("machine.disk", m.Disk);
  if (m.USB) ck.texts("machine.usb", *m.USB);
  if (m.Disk.FreePct && (*m.Disk.FreePct < 0 || *m.Disk.FreePct > 100))
    ck.add("machine.disk.free_pct is outside 0 to 100");
  if (m.Disks.size() > result::kMaxDisks)
    ck.add(format("machine.disks has %zu entries, at most %zu are allowed", m.Disks.size(), result::kMaxDisks));
  for (std::size_t i = 0; i < m.Disks.size(); ++i) {
    const auto& d = m.Disks[i];
    std::string at = format("machine.disks[%zu]", i);
    if (d.ID != static_cast<int>(i)) ck.add(format("%s.id is %d, want %zu", at.c_str(), d.ID, i));
    ck.texts(at, d);
    if (d.Link && d.Link->SATAGbps < 0) ck.add(at + ".link.sata_gbps is negative");
  }
  if (m.GPUs.size() > result::kMaxGPUs)
    ck.add(format("machine.gpus has %zu entries, at most %zu are allowed", m.GPUs.size(), result::kMaxGPUs));
  for (std::size_t i = 0; i < m.GPUs.size(); ++i) {
    const auto& g = m.GPUs[i];
    std::string at = format("machine.gpus[%zu]", i);
    if (g.ID != static_cast<int>(i)) ck.add(format("%s.id is %d, want %zu", at.c_str(), g.ID, i));
    ck.texts(at, g);
    if (g.Link) ck.texts(at + ".link", *g.Link);
  }
  if (m.Memory) {
    ck.texts("machine.memory", *m.Memory);
    if (m.Memory->Modules.size() > kMaxModules) ck.add("machine.memory.modules has too many entries");
    for (std::size_t i = 0; i < m.Memory->Modules.size() && i < kMaxModules; ++i)
      ck.texts(format("machine.memory.modules[%zu]", i), m.Memory->Modules[i]);
  }
  if (m.Board) ck.texts("machine.board", *m.Board);
}

// One result of a run with the machine it ran on; a value outside the plausible range is
// a flag, not a problem. False for a test the catalogue does not know.
bool checkResult(Checker& ck, std::vector<std::string>& flags, const result::Machine& m, const result::Result& r,
                 std::size_t i) {
  std::string at = format("results[%zu]", i);
  auto [row, found] = result::Lookup(r.Test);
  if (!found) {
    ck.add(format("%s.test %s is not a known test", at.c_str(), quote(r.Test.substr(0, 64)).c_str()));
    return false;
  }
  at += " (" + r.Test + ")";
  if (r.Unit != row.Unit)
    ck.add(format("%s.unit is %s, want %s", at.c_str(), quote(r.Unit.substr(0, 64)).c_str(), quote(row.Unit).c_str()));
  if (!std::isfinite(r.Value) || r.Value < 0)
    ck.add(at + ".value is negative or not a finite number");
  else if (r.Value < row.Min || r.Value > row.Max)
    // The catalogue's range is what is plausible, not what is possible: a busy
    // virtual machine really measures a latency above it. Such a run is kept and
    // shown, but left out of comparisons.
    flags.push_back(format("%s: value %s is outside the plausible range %s to %s", at.c_str(),
                           shortestG(r.Value).c_str(), shortestG(row.Min).c_str(), shortestG(row.Max).c_str()));
  std::size_t n = r.Samples ? r.Samples->size() : 0;
  if (n == 0 || n > kMaxSamples) {
    ck.add(format("%s.samples has %zu values, want 1 to %zu", at.c_str(), n, kMaxSamples));
  } else {
    bool finite =
        std::all_of(r.Samples->begin(), r.Samples->end(), [](double s) { return std::isfinite(s) && s >= 0; });
    if (!finite)
      ck.add(at + ".samples holds a value that is negative or not a finite number");
    else if (std::isfinite(r.Value) && r.Value >= 0 && result::Median(*r.Samples) != r.Value)
      ck.add(at + ".value is not the median of its samples");
  }
  int maxThreads = row.AllThreads ? std::max(1, m.CPU.Threads) : 1;
  if (r.Threads < 1 || r.Threads > maxThreads)
    ck.add(format("%s.threads %d is outside 1 to %d", at.c_str(), r.Threads, maxThreads));
  if (r.DurationMS < 1) ck.add(at + ".duration_ms is below 1");
  if (row.Component == "cpu" || row.Component == "ram") {
    if (r.Device) ck.add(at + ".device is set for a test without a device");
  } else if (row.Component == "gpu") {
    if (!r.Device || *r.Device < 0 || static_cast<std::size_t>(*r.Device) >= m.GPUs.size())
      ck.add(at + ".device does not name an entry of machine.gpus");
  } else if (r.Device ? (*r.Device < 0 || static_cast<std::size_t>(*r.Device) >= m.Disks.size()) : row.Direct) {
    ck.add(at + ".device does not name an entry of machine.disks");
  }
  ck.text(at + ".proof", r.Proof);
  if (r.Warnings.size() > kMaxWarnings)
    ck.add(format("%s.warnings has %zu texts, at most %zu are allowed", at.c_str(), r.Warnings.size(), kMaxWarnings));
  for (std::size_t w = 0; w < r.Warnings.size() && w < kMaxWarnings; ++w) {
    if (r.Warnings[w].size() > kMaxWarningText)
      ck.add(format("%s.warnings[%zu] is longer than %zu bytes", at.c_str(), w, kMaxWarningText));
    else if (hasControl(r.Warnings[w]))
      ck.add(format("%s.warnings[%zu] holds a control character", at.c_str(), w));
  }
  return true;
}

void checkResults(Checker& ck, std::vector<std::string>& flags, const result::Run& run) {
  if (!run.Results || run.Results->empty()) {
    ck.add("results is empty");
  } else if (run.Results->size() > kMaxResults) {
    ck.add(format("results has %zu entries, at most %zu are allowed", run.Results->size(), kMaxResults));
  } else {
    std::set<std::pair<std::string, int>> seen;
    for (std::size_t i = 0; i < run.Results->size(); ++i) {
      const auto& r = (*run.Results)[i];
      if (!checkResult(ck, flags, run.Machine, r, i)) continue;
      if (!seen.insert({r.Test, r.Device.value_or(-1)}).second)
        ck.add(format("results[%zu] (", i) + r.Test + ") repeats an earlier result");
    }
  }
}

void checkTimes(Checker& ck, const result::Run& run, std::chrono::system_clock::time_point now) {
  if (run.StartedAt.time_since_epoch().count() <= 0) ck.add("started_at is missing");
  // Compared in seconds: a far-future time in nanoseconds would overflow.
  else if (run.StartedAt > std::chrono::floor<std::chrono::seconds>(now) + std::chrono::hours(24))
    ck.add("started_at lies in the future");
  if (run.DurationMS < 0) ck.add("duration_ms is negative");
  if (!run.Country.empty() && run.Country != "off") ck.add("country is neither empty nor \"off\"");
}

}  // namespace

Verdict Validate(const result::Run& run, std::chrono::system_clock::time_point now) {
  Checker ck;
  Verdict v;
  if (run.Schema != result::kSchema)
    ck.add(format("schema is %s, want %s", quote(run.Schema).c_str(), result::kSchema));
  checkClient(ck, run);
  checkMachine(ck, run);
  checkResults(ck, v.flags, run);
  checkTimes(ck, run, now);
  v.problems = std::move(ck.problems);
  return v;
}

std::optional<std::string> noisyReason(const result::Result& r) {
  if (!r.Samples || r.Samples->empty()) return std::nullopt;
  auto [lo, hi] = std::minmax_element(r.Samples->begin(), r.Samples->end());
  if (!(*lo > 0) || !std::isfinite(*hi) || !(*hi / *lo > kNoisySpread)) return std::nullopt;
  return format("its samples spread more than tenfold (%s to %s)", shortestG(*lo).c_str(), shortestG(*hi).c_str());
}

}  // namespace pelmora::server
