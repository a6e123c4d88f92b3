#include "bench/interference.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::bench {

namespace {

// Below this many clock ticks per processor (a tenth of a second at the usual 100 Hz)
// a window is too short for tick-counted shares to mean anything.
constexpr std::uint64_t kMinTicksPerProcessor = 10;

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A share in whole per cent, rounded to the nearest.
int percent(double part, double whole) {
  if (whole <= 0 || part <= 0) return 0;
  return static_cast<int>(std::lround(std::min(1.0, part / whole) * 100));
}

std::uint64_t delta(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

std::map<int, CPUCounters> readEachCpu(const HostFs& fs, const std::vector<int>& cpus) {
  std::map<int, CPUCounters> out;
  auto text = fs.read("/proc/stat");
  if (!text) return out;
  for (std::string_view line : split(*text, '\n')) {
    auto f = fields(line);
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice": guest
    // time is already inside user and nice, so the first eight fields are the total.
    if (f.empty() || !startsWith(f[0], "cpu") || f[0].size() == 3) continue;
    auto n = number(f[0].substr(3));
    if (!n) continue;
    const int cpu = static_cast<int>(*n);
    if (!cpus.empty() && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = number(f[i + 1]).value_or(0);
    CPUCounters c;
    for (std::uint64_t x : v) c.total += x;
    c.idle = v[3] + v[4];
    c.irq = v[5] + v[6];
    c.steal = v[7];
    c.processors = 1;
    out[cpu] = c;
  }
  return out;
}

namespace {

std::optional<CPUCounters> sum(const std::map<int, CPUCounters>& each) {
  CPUCounters c;
  for (const auto& [cpu, one] : each) {
    c.total += one.total;
    c.idle += one.idle;
    c.irq += one.irq;
    c.steal += one.steal;
    ++c.processors;
  }
  if (c.processors == 0) return std::nullopt;
  return c;
}

}  // namespace

std::optional<CPUCounters> readCpuCounters(const HostFs& fs, const std::vector<int>& cpus) {
  return sum(readEachCpu(fs, cpus));
}

namespace {

// Processors numbered beyond this are not noted; their time counts as unplaced.
constexpr int kNotedCpus = 4096;
std::atomic<std::uint64_t> notedNanos[kNotedCpus];
thread_local std::uint64_t threadNoted = 0;

}  // namespace

void noteThreadTime() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return;
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  const std::uint64_t used = now > threadNoted ? now - threadNoted : 0;
  threadNoted = now;
  const int cpu = sched_getcpu();
  if (cpu >= 0 && cpu < kNotedCpus) notedNanos[cpu].fetch_add(used, std::memory_order_relaxed);
}

std::map<int, std::uint64_t> ownTicksByCpu(const std::vector<int>& cpus) {
  static const auto ticksPerSecond = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_CLK_TCK)));
  std::map<int, std::uint64_t> out;
  for (int cpu : cpus) {
    const std::uint64_t ns = cpu >= 0 && cpu < kNotedCpus ? notedNanos[cpu].load(std::memory_order_relaxed) : 0;
    out[cpu] = ns / 1'000'000 * ticksPerSecond / 1000;
  }
  return out;
}

std::optional<std::uint64_t> readOwnTicks(const HostFs& fs) {
  auto text = fs.read("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself; the
  // fields after the last ')' start with the state (field 3); utime and stime are
  // fields 14 and 15.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto f = fields(std::string_view(*text).substr(close + 1));
  if (f.size() < 13) return std::nullopt;
  auto user = number(f[11]), system = number(f[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<std::uint64_t> readDiskBytes(const HostFs& fs, const std::string& statPath) {
  auto text = fs.read(statPath, 4096);
  if (!text) return std::nullopt;
  // Field 3 is sectors read, field 7 sectors written, always in 512-byte units.
  auto f = fields(*text);
  if (f.size() < 7) return std::nullopt;
  auto read = number(f[2]), written = number(f[6]);
  if (!read || !written) return std::nullopt;
  return (*read + *written) * 512;
}

std::optional<std::string> diskStatFile(const HostFs& fs, unsigned major, unsigned minor) {
  auto dir = fs.resolve(format("/sys/dev/block/%u:%u", major, minor));
  if (!dir) return std::nullopt;
  if (fs.exists(*dir + "/partition")) {
    auto slash = dir->find_last_of('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir->resize(slash);
  }
  std::string stat = *dir + "/stat";
  if (!fs.exists(stat)) return std::nullopt;
  return stat;
}

std::optional<std::string> diskStatFileOf(const HostFs& fs, const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return diskStatFile(fs, ::major(st.st_dev), ::minor(st.st_dev));
}

std::vector<int> affinityCpus() {
  std::vector<int> out;
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      for (int i = 0; i < size; ++i)
        if (CPU_ISSET_S(i, bytes, set)) out.push_back(i);
      CPU_FREE(set);
      return out;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return out;  // empty: every processor counts
}

namespace {

// Other programs' share, in per cent, of the most taken processor among those the test
// ran on or needed: each processor's busy time less interrupts and less this process's
// time noted there. A thread's time is noted on the processor where it noted it, so time of
// a thread that moved appears on its last processor, beyond what that one ran, and
// leaves unclaimed time on the ones before; that time, and time no thread noted, could
// have run anywhere and is not counted against other programs.
int busiestProcessor(const CounterSnapshot& before, const CounterSnapshot& after, std::uint64_t own, int threads) {
  struct Processor {
    std::uint64_t wall, ran, own;
  };
  std::vector<Processor> seen;
  std::uint64_t noted = 0;
  for (const auto& [cpu, a] : after.perCpu) {
    auto b = before.perCpu.find(cpu);
    auto ownBefore = before.ownByCpu.find(cpu), ownAfter = after.ownByCpu.find(cpu);
    if (b == before.perCpu.end() || ownBefore == before.ownByCpu.end() || ownAfter == after.ownByCpu.end()) continue;
    const std::uint64_t wall = delta(b->second.total, a.total);
    const std::uint64_t idle = delta(b->second.idle, a.idle), steal = delta(b->second.steal, a.steal);
    const std::uint64_t irq = delta(b->second.irq, a.irq);
    const std::uint64_t ran = wall > idle + steal + irq ? wall - idle - steal - irq : 0;
    seen.push_back({wall, ran, delta(ownBefore->second, ownAfter->second)});
    noted += seen.back().own;
  }
  double unplaced = own > noted ? static_cast<double>(own - noted) : 0;
  for (const Processor& p : seen)
    if (p.own > p.ran) unplaced += static_cast<double>(p.own - p.ran);
  // A test with a thread for every processor needs all of them: a processor that a
  // program kept to itself pushed its thread onto another one's. A test with fewer
  // threads is judged on the processors it ran on; one that held less than a tenth of
  // one thread's time cost the test little, whatever else ran there.
  const bool needsAll = static_cast<std::size_t>(std::max(threads, 1)) >= seen.size();
  int most = 0;
  for (const Processor& p : seen) {
    if (p.wall < kMinTicksPerProcessor || (!needsAll && static_cast<double>(p.own) * std::max(threads, 1) * 100 <
                                                            static_cast<double>(own) * kDisturbedPercent))
      continue;
    const double others = static_cast<double>(p.ran) - static_cast<double>(p.own) - unplaced;
    most = std::max(most, percent(others, static_cast<double>(p.wall)));
  }
  return most;
}

}  // namespace

std::vector<std::string> interference(const CounterSnapshot& before, const CounterSnapshot& after, int threads,
                                      std::optional<std::uint64_t> ownBytes) {
  std::vector<std::string> out;
  if (before.cpu && after.cpu && before.cpu->processors == after.cpu->processors && before.ownTicks && after.ownTicks) {
    const CPUCounters &b = *before.cpu, &a = *after.cpu;
    const auto processors = static_cast<std::uint64_t>(a.processors);
    const std::uint64_t total = delta(b.total, a.total);
    const std::uint64_t own = delta(*before.ownTicks, *after.ownTicks);
    const double wall = static_cast<double>(total) / static_cast<double>(processors);
    // A storage test that waited for its drive is not slowed by programs on the
    // processors, however busy they kept them.
    const bool judged = !ownBytes || static_cast<double>(own) >= kBusyShare * wall;
    if (judged && total >= processors * kMinTicksPerProcessor) {
      const std::uint64_t idle = delta(b.idle, a.idle), steal = delta(b.steal, a.steal);
      const std::uint64_t irq = delta(b.irq, a.irq);
      const std::uint64_t busy = total > idle + steal ? total - idle - steal : 0;
      // Interrupt time mostly serves devices, the tested disk among them, so it is not
      // counted against other programs.
      const double others = static_cast<double>(busy > irq + own ? busy - irq - own : 0);
      // The test occupies `threads` processors; the rest are spare, and other programs
      // running there take nothing from the test. Only what they took beyond the spare
      // processors came out of the test's share.
      const std::uint64_t used =
          std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::max(threads, 1)), 1, processors);
      const double spare = static_cast<double>(processors - used) * wall;
      const int othersPct = std::max(percent(others - spare, static_cast<double>(used) * wall),
                                     busiestProcessor(before, after, own, threads));
      if (othersPct > kDisturbedPercent)
        out.push_back(format(
            "other programs used %d%% of the processor time during this test, so its figure may be low", othersPct));
      // Stolen time accrues only while a processor wants to run, so it is weighed
      // against the time the processors ran or wanted to.
      const int stealPct = percent(static_cast<double>(steal), static_cast<double>(busy + steal));
      if (stealPct > kDisturbedPercent)
        out.push_back(format(
            "the hypervisor took %d%% of the processor time during this test, so its figure may be low", stealPct));
    }
  }
  if (ownBytes && before.diskBytes && after.diskBytes) {
    const std::uint64_t moved = delta(*before.diskBytes, *after.diskBytes);
    const double others = moved > *ownBytes ? static_cast<double>(moved - *ownBytes) : 0;
    const int ioPct = percent(others, static_cast<double>(moved));
    if (ioPct > kDisturbedPercent)
      out.push_back(
          format("other programs used %d%% of the disk's transfers during this test, so its figure may be low", ioPct));
  }
  return out;
}

InterferenceWatch::InterferenceWatch(const std::optional<HostFs>& host, TestKind kind, int threads,
                                     std::optional<std::string> diskStat)
    : host_(host), kind_(kind), threads_(threads), diskStat_(std::move(diskStat)) {
  if (!host_) return;
  cpus_ = affinityCpus();
  if (slowsProcessor()) maxima_ = readMaxFrequencies(*host_, cpus_);
  before_ = read();
}

CounterSnapshot InterferenceWatch::read() const {
  CounterSnapshot s;
  s.perCpu = readEachCpu(*host_, cpus_);
  s.cpu = sum(s.perCpu);
  noteThreadTime();
  s.ownTicks = readOwnTicks(*host_);
  if (!cpus_.empty()) s.ownByCpu = ownTicksByCpu(cpus_);
  if (diskStat_) s.diskBytes = readDiskBytes(*host_, *diskStat_);
  if (slowsProcessor()) s.throttle = readThrottle(*host_, cpus_);
  if (slowedBySwap()) s.swapPages = readSwapPages(*host_);
  return s;
}

void InterferenceWatch::afterSample() {
  if (!host_) return;
  noteThreadTime();
  if (maxima_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!frequencies_.empty() && now - lastReading_ < kFrequencyInterval) {
    unread_ = true;
    return;
  }
  frequencies_.push_back(readFrequencies(*host_, maxima_));
  lastReading_ = now;
  unread_ = false;
}

void InterferenceWatch::stop(std::optional<std::uint64_t> ownBytes) {
  if (!host_) return;
  if (unread_) frequencies_.push_back(readFrequencies(*host_, maxima_));
  unread_ = false;
  const CounterSnapshot after = read();
  findings_ = interference(before_, after, threads_, ownBytes);
  if (slowsProcessor()) {
    if (auto f = throttleFinding(before_.throttle, after.throttle)) findings_.push_back(std::move(*f));
    if (auto f = frequencyFinding(frequencies_, threads_)) findings_.push_back(std::move(*f));
  }
  if (slowedBySwap())
    if (auto f = swapFinding(before_.swapPages, after.swapPages)) findings_.push_back(std::move(*f));
}

}  // namespace pelmora::bench
