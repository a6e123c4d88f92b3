// Other programs judged per processor: one busy program on a many-core machine takes a
// whole share of one processor the test ran on, which a share of all processors hides.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/cpu.hpp"
#include "bench/interference.hpp"
#include "bench/runner.hpp"
#include "test_files.hpp"

namespace pelmora::bench {
namespace {

namespace fs = std::filesystem;
using pelmora::testing::TempDir;

constexpr int kProcessors = 15;

// What one processor did during a 3-second window, in ticks of 1/100 s: time of this
// process on it, time of other programs, interrupts, and idle for the rest.
struct Ticks {
  int own = 0;
  int others = 0;
  int irq = 0;
};

// A window on a 15-processor machine: every processor idle but for the listed ones.
struct Window {
  std::map<int, Ticks> busy;
  // Where the process's own time was counted: the processor each of its threads was on
  // when its time was noted. Absent: as it ran (busy[n].own).
  std::optional<std::map<int, int>> attributed;
};

constexpr int kWall = 300;

// /proc/stat of the machine at the window's start (before) or end.
std::string procStat(const Window& w, bool after) {
  std::string out = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (int n = 0; n < kProcessors; ++n) {
    // Counters since boot differ from processor to processor.
    const int user = 4000 + 37 * n, system = 1500 + 11 * n, idle = 90000 + 101 * n, softirq = 40 + n;
    Ticks t = w.busy.contains(n) ? w.busy.at(n) : Ticks{};
    const int used = t.own + t.others;
    const int dIdle = after ? kWall - used - t.irq : 0;
    const int dUser = after ? used : 0, dIrq = after ? t.irq : 0;
    out += "cpu" + std::to_string(n) + " " + std::to_string(user + dUser) + " 0 " + std::to_string(system) + " " +
           std::to_string(idle + dIdle) + " 20 0 " + std::to_string(softirq + dIrq) + " 0 0 0\n";
  }
  return out + "intr 8812 0 9\nctxt 9921\nbtime 1765800000\n";
}

std::string selfStat(int ticks) {
  return "4242 (pelmora) R 4100 4242 4100 34816 4242 4194304 61532 0 0 0 " + std::to_string(ticks) +
         " 0 0 0 20 0 3 0 31341 3133440 358 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0\n";
}

CounterSnapshot snapshotOf(const Window& w, bool after) {
  TempDir root;
  EXPECT_TRUE(root.ok());
  fs::create_directories(root.path() + "/proc/self");
  std::ofstream(root.path() + "/proc/stat") << procStat(w, after);
  int own = 0;
  std::map<int, std::uint64_t> byCpu;
  for (int n = 0; n < kProcessors; ++n) byCpu[n] = 500 + n;  // earlier tests' time
  if (after) {
    std::map<int, int> attributed;
    for (const auto& [n, t] : w.busy) attributed[n] = t.own;
    if (w.attributed) attributed = *w.attributed;
    for (const auto& [n, t] : w.busy) own += t.own;
    for (const auto& [n, ticks] : attributed) byCpu[n] += static_cast<std::uint64_t>(ticks);
  }
  std::ofstream(root.path() + "/proc/self/stat") << selfStat(9000 + own);
  HostFs host(root.path());
  CounterSnapshot s;
  s.cpu = readCpuCounters(host, {});
  s.perCpu = readEachCpu(host, {});
  s.ownTicks = readOwnTicks(host);
  s.ownByCpu = byCpu;
  return s;
}

std::string cpuTime(const char* share) {
  return std::string("other programs used ") + share +
         " of the processor time during this test, so its figure may be low";
}

// Every processor but the listed ones runs one of the test's threads (the rest of the
// window it idles, waiting for the slowest thread), with a little background.
std::map<int, Ticks> allThreads(std::map<int, Ticks> special) {
  std::map<int, Ticks> out;
  for (int n = 0; n < kProcessors; ++n) out[n] = Ticks{250, 2, 1};
  for (auto& [n, t] : special) out[n] = t;
  return out;
}

struct Case {
  const char* name;
  int threads;
  Window window;
  std::optional<std::uint64_t> ownBytes;  // a storage test's own traffic
  std::vector<std::string> want;
};

const Case kCases[] = {
    // The straggler: one worker shared its processor with a busy program, and every
    // other worker waited for it. Over all 15 processors the program took 3.5 %.
    {"all threads, one busy program", kProcessors, {allThreads({{6, {150, 150, 1}}})}, std::nullopt, {cpuTime("50%")}},
    // The busy program kept its processor to itself; the worker that would have run
    // there shared another processor with a second worker, and every other worker
    // waited for those two. No thread of the test ran on the program's processor, but an
    // all-threads test needs every processor.
    {"all threads, a busy program on a processor the test never got",
     kProcessors,
     {allThreads({{6, {0, 300, 0}}, {9, {298, 0, 1}}})},
     std::nullopt,
     {cpuTime("100%")}},
    {"all threads, a program taking a fifth of one processor",
     kProcessors,
     {allThreads({{6, {240, 60, 0}}})},
     std::nullopt,
     {cpuTime("20%")}},
    // An idle desktop's background: a few ticks here and there, a tenth of one
    // processor at most.
    {"all threads, idle machine", kProcessors, {allThreads({{3, {270, 30, 0}}, {11, {280, 8, 4}}})}, std::nullopt, {}},
    // The one-thread test's processor: half of it went to a busy program.
    {"one thread, a busy program on its processor",
     1,
     {{{3, {150, 150, 0}}, {8, {0, 3, 0}}, {12, {0, 2, 1}}}},
     std::nullopt,
     {cpuTime("50%")}},
    // The program ran on a processor the test did not use.
    {"one thread, a busy program elsewhere", 1, {{{3, {297, 0, 0}}, {9, {0, 300, 0}}}}, std::nullopt, {}},
    // The test's thread ran half the window on processor 3 and half on 4, but its time
    // was all noted on 4, where it ended: 3 shows time that nobody claims, 4 more time
    // of ours than it ran. Neither is another program's.
    {"one thread that moved, noted where it ended",
     1,
     {{{3, {150, 0, 0}}, {4, {150, 0, 0}}}, std::map<int, int>{{4, 300}}},
     std::nullopt,
     {}},
    {"one thread that moved within its samples",
     1,
     {{{3, {150, 0, 0}}, {4, {150, 0, 0}}}, std::map<int, int>{{3, 100}, {4, 200}}},
     std::nullopt,
     {}},
    // Time of ours that no thread noted (a thread the check does not know) could have
    // run anywhere, so it is not counted against other programs.
    {"all threads, time not noted", kProcessors, {allThreads({}), std::map<int, int>{}}, std::nullopt, {}},
    // A storage test that waits for its drive loses nothing to a busy program on its
    // processor.
    {"storage test waiting for its drive", 1, {{{0, {6, 294, 0}}}}, 3ull << 29, {}},
    // One served from a cache keeps its processor busy and is judged like the others.
    {"storage test busy on a shared processor", 1, {{{0, {240, 60, 0}}}}, 3ull << 29, {cpuTime("20%")}},
};

TEST(BusyProcessor, OneProcessorTakenIsReported) {
  for (const Case& c : kCases) {
    auto got = interference(snapshotOf(c.window, false), snapshotOf(c.window, true), c.threads, c.ownBytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BusyProcessor, ReadsEachProcessorsCounters) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  fs::create_directories(root.path() + "/proc");
  std::ofstream(root.path() + "/proc/stat") << "cpu  30 0 30 300 0 0 0 0\ncpu0 10 1 20 100 5 2 3 7 4 0\n"
                                               "cpu1 20 0 10 200\ncpu3 1 1 1 1 1 1 1 1 1 1\nintr 1 2 3\n";
  HostFs host(root.path());
  auto all = readEachCpu(host, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].total, 148u);
  EXPECT_EQ(all[0].idle, 105u);
  EXPECT_EQ(all[0].irq, 5u);
  EXPECT_EQ(all[0].steal, 7u);
  EXPECT_EQ(all[1].total, 230u);
  EXPECT_EQ(all[3].processors, 1);
  auto some = readEachCpu(host, {1, 2});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_TRUE(some.contains(1));
}

// The processor time of each thread is noted on the processor the thread runs on.
TEST(BusyProcessor, ThreadTimeIsNotedWhereItRan) {
  const auto cpus = affinityCpus();
  ASSERT_FALSE(cpus.empty());
  const int cpu = cpus.back();
  const auto before = ownTicksByCpu(cpus);
  auto t = parallel(1, [cpu](int) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    timespec ts{};
    do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    while (ts.tv_sec == 0 && ts.tv_nsec < 150'000'000);
  });
  ASSERT_TRUE(t);
  const auto after = ownTicksByCpu(cpus);
  // 150 ms is 15 ticks of 1/100 s.
  EXPECT_GE(after.at(cpu) - before.at(cpu), 14u);
}

// A real busy program: a child process that never sleeps, on one processor.
class BusyProcess {
 public:
  explicit BusyProcess(int cpu) {
    pid_ = fork();
    if (pid_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      for (;;) asm volatile("");
    }
  }
  ~BusyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Spins until the calling thread has used `ms` of processor time.
void spin(long ms) {
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < ms);
}

bool reportsOthers(const std::vector<std::string>& found) {
  for (const std::string& f : found)
    if (f.starts_with("other programs used ")) return true;
  return false;
}

// A busy program beside a processor test, measured through the real counters: on one
// processor of an all-threads test, and on the one processor of a one-thread test.
TEST(BusyProcessor, RealBusyProgramIsReported) {
  const auto cpus = affinityCpus();
  ASSERT_FALSE(cpus.empty());
  const int cpu = cpus.back();
  Options opt;
  opt.Host = HostFs();
  struct Run {
    const char* name;
    int threads;
    bool pinned;  // the test's thread runs on the busy program's processor
  } runs[] = {{"all threads", static_cast<int>(cpus.size()), false}, {"one thread", 1, true}};
  for (const Run& r : runs) {
    BusyProcess busy(cpu);
    ASSERT_TRUE(busy.ok());
    auto work = [&](int) {
      if (r.pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      spin(60);
    };
    auto s = sampleWatched(Context::background(), opt, TestKind::processor, r.threads, std::chrono::milliseconds(600),
                           3, [&]() -> pelmora::Result<double> {
                             auto t = parallel(r.threads, work);
                             if (!t) return std::unexpected(t.error());
                             return 1.0;
                           });
    ASSERT_TRUE(s) << r.name;
    EXPECT_TRUE(reportsOthers(s->disturbed)) << r.name;
  }
}

}  // namespace
}  // namespace pelmora::bench
