#include "bench/slowdown.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace pelmora::bench {

namespace {

// A sysfs or procfs number; none when the text is not one.
std::optional<std::uint64_t> number(std::string_view s) {
  s = trimView(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> readNumber(const HostFs& fs, const std::string& path) {
  auto text = fs.read(path, 64);
  if (!text) return std::nullopt;
  return number(*text);
}

std::string cpuDir(int cpu) { return format("/sys/devices/system/cpu/cpu%d", cpu); }

std::uint64_t rise(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

std::vector<ThrottleCount> readThrottle(const HostFs& fs, const std::vector<int>& cpus) {
  std::vector<ThrottleCount> out;
  for (int cpu : cpus) {
    const std::string dir = cpuDir(cpu) + "/thermal_throttle/";
    auto core = readNumber(fs, dir + "core_throttle_count");
    auto package = readNumber(fs, dir + "package_throttle_count");
    if (!core && !package) continue;
    out.push_back({cpu, core.value_or(0), package.value_or(0)});
  }
  return out;
}

std::vector<Frequency> readMaxFrequencies(const HostFs& fs, const std::vector<int>& cpus) {
  std::vector<Frequency> out;
  for (int cpu : cpus)
    if (auto max = readNumber(fs, cpuDir(cpu) + "/cpufreq/cpuinfo_max_freq"); max && *max > 0)
      out.push_back({cpu, 0, *max});
  return out;
}

std::vector<Frequency> readFrequencies(const HostFs& fs, const std::vector<Frequency>& maxima) {
  std::vector<Frequency> out;
  out.reserve(maxima.size());
  for (const Frequency& m : maxima)
    if (auto cur = readNumber(fs, cpuDir(m.cpu) + "/cpufreq/scaling_cur_freq")) out.push_back({m.cpu, *cur, m.maxKHz});
  return out;
}

std::optional<std::uint64_t> readSwapPages(const HostFs& fs) {
  auto text = fs.read("/proc/vmstat");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> in, out;
  for (std::string_view line : split(*text, '\n')) {
    if (startsWith(line, "pswpin "))
      in = number(line.substr(7));
    else if (startsWith(line, "pswpout "))
      out = number(line.substr(8));
  }
  if (!in || !out) return std::nullopt;
  return *in + *out;
}

std::optional<std::string> throttleFinding(const std::vector<ThrottleCount>& before,
                                           const std::vector<ThrottleCount>& after) {
  std::uint64_t most = 0;
  for (const ThrottleCount& a : after) {
    auto b = std::find_if(before.begin(), before.end(), [&](const ThrottleCount& x) { return x.cpu == a.cpu; });
    if (b == before.end()) continue;
    // A core event and a package event usually mark the same slowdown, so they are
    // not added up.
    most = std::max({most, rise(b->core, a.core), rise(b->package, a.package)});
  }
  if (most == 0) return std::nullopt;
  return format("the processor was slowed down to stay cool %llu times during this test, so its figure may be low",
                static_cast<unsigned long long>(most));
}

std::optional<std::string> frequencyFinding(const std::vector<std::vector<Frequency>>& afterSamples, int threads) {
  double cur = 0, max = 0;
  std::size_t counted = 0;
  for (std::vector<Frequency> reading : afterSamples) {
    std::erase_if(reading, [](const Frequency& f) { return f.maxKHz == 0; });
    // The busiest processors first: those nearest their highest frequency.
    std::sort(reading.begin(), reading.end(), [](const Frequency& a, const Frequency& b) {
      return static_cast<double>(a.curKHz) * static_cast<double>(b.maxKHz) >
             static_cast<double>(b.curKHz) * static_cast<double>(a.maxKHz);
    });
    const std::size_t take = std::min(reading.size(), static_cast<std::size_t>(std::max(threads, 1)));
    for (std::size_t i = 0; i < take; ++i) {
      cur += static_cast<double>(reading[i].curKHz);
      max += static_cast<double>(reading[i].maxKHz);
    }
    counted += take;
  }
  if (counted == 0 || max <= 0 || cur >= kSlowFrequencyShare * max) return std::nullopt;
  const auto n = static_cast<double>(counted);
  return format(
      "the processor ran at %s of its %s during this test (a power-saving setting or a cooling limit), so its figure "
      "may be low",
      gigahertz(static_cast<std::uint64_t>(cur / n + 0.5)).c_str(),
      gigahertz(static_cast<std::uint64_t>(max / n + 0.5)).c_str());
}

std::optional<std::string> swapFinding(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  if (!before || !after || *after <= *before) return std::nullopt;
  return "the system was swapping during this test, so its figure may be low";
}

std::string gigahertz(std::uint64_t kHz) { return format("%.2f GHz", static_cast<double>(kHz) / 1e6); }

}  // namespace pelmora::bench
