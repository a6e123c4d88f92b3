// The interference check: did other programs, or the hypervisor, take a noticeable
// share of the machine while a test was sampling, or did the machine itself run slower
// (throttled, held at a low frequency, swapping)? The kernel's counters are read once
// before and once after a test's sampling window (never inside a sample) and the
// changes are judged against the test's own use of the processors and the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hostfs.hpp"
#include "bench/slowdown.hpp"

namespace pelmora::bench {

// The processor counters of /proc/stat summed over a set of processors, in clock ticks.
struct CPUCounters {
  std::uint64_t total = 0;  // every state
  std::uint64_t idle = 0;   // idle and waiting for I/O
  std::uint64_t steal = 0;  // taken by the hypervisor for other guests
  std::uint64_t irq = 0;    // hardware and soft interrupts, mostly serving devices
  int processors = 0;       // how many "cpuN" lines were summed
};

// One reading of every counter the check uses. A counter that could not be read is
// absent, and the check that needs it stays silent.
struct CounterSnapshot {
  std::optional<CPUCounters> cpu;
  std::optional<std::uint64_t> ownTicks;   // user + system time of this process
  std::optional<std::uint64_t> diskBytes;  // bytes the tested disk read and wrote
  std::vector<ThrottleCount> throttle;     // thermal throttle counters of the allowed processors
  std::optional<std::uint64_t> swapPages;  // pages swapped in and out since boot
  std::map<int, CPUCounters> perCpu;       // the processor counters of each processor
  // This process's time on each processor, in clock ticks, as its threads noted it
  // (noteThreadTime): a thread's time is counted where the thread was when it noted.
  std::map<int, std::uint64_t> ownByCpu;
};

// What a test measures, which decides the checks its window gets: processor and memory
// tests are slowed by a throttled processor, memory and storage tests by swapping.
enum class TestKind { processor, memory, storage };

// The share above which a figure is called disturbed, in per cent: a tenth of the
// processor time or of the disk's transfers is more than an undisturbed test varies
// from run to run, and far above what an idle desktop's background and the counters'
// tick resolution amount to.
inline constexpr int kDisturbedPercent = 10;

// Sums the "cpuN" lines of /proc/stat whose N is in `cpus` (every processor when
// `cpus` is empty). None when the file is unreadable or no line matches.
std::optional<CPUCounters> readCpuCounters(const HostFs& fs, const std::vector<int>& cpus);

// The "cpuN" lines of /proc/stat whose N is in `cpus` (every processor when `cpus` is
// empty), one record per processor. Empty when the file is unreadable.
std::map<int, CPUCounters> readEachCpu(const HostFs& fs, const std::vector<int>& cpus);

// Adds the processor time the calling thread used since its last note (since it
// started, on its first) to the processor it runs on now. Each worker of a test notes
// once when its work is done, and the thread that samples notes around its samples, so
// that the check can tell this process's time on a processor from other programs'.
void noteThreadTime();

// The time noted so far on each of `cpus`, in clock ticks (every listed processor is
// in the map, 0 when nothing was noted there).
std::map<int, std::uint64_t> ownTicksByCpu(const std::vector<int>& cpus);

// User plus system time of the whole process (threads that ended included), in clock
// ticks, from /proc/self/stat. None when unreadable.
std::optional<std::uint64_t> readOwnTicks(const HostFs& fs);

// Sectors read plus sectors written of a block device's stat file, in bytes. None when
// unreadable.
std::optional<std::uint64_t> readDiskBytes(const HostFs& fs, const std::string& statPath);

// The stat file of the whole disk behind device number major:minor (a partition is
// counted with its disk, since other programs' I/O to a sibling partition competes
// too). None for devices without block statistics (tmpfs, btrfs's anonymous devices).
std::optional<std::string> diskStatFile(const HostFs& fs, unsigned major, unsigned minor);

// The stat file of the disk that holds `dir`, looked up through fs; none when unknown.
std::optional<std::string> diskStatFileOf(const HostFs& fs, const std::string& dir);

// The processors this process may run on, as the kernel numbers them.
std::vector<int> affinityCpus();

// A storage test counts as keeping its processor busy, and so as slowed by programs
// competing for processors, when its own processor time reaches this share of the
// window: a test that mostly waits for its drive (its own time a few per cent) loses
// nothing to them; one served from a cache copies memory all the time.
inline constexpr double kBusyShare = 0.75;

// What one test's window calls for: the warning texts, without the test's label, for
// a test that ran `threads` threads and moved `ownBytes` to or from the disk (absent:
// not a storage test). Other programs' processor time is judged over all processors
// the test occupied, and on each processor by itself (every processor for a test with
// a thread for each, those it ran on for one with fewer): a sample of an all-threads
// test ends when its slowest thread does, so one busy program on one of many
// processors slows the whole test, and a one-thread test is slowed by a program on its
// own processor however idle the others are. A storage test is judged
// by its disk's transfers, and by the processor share only when it kept its processor
// busy. Pure, so that the rule can be checked against fixture counters.
std::vector<std::string> interference(const CounterSnapshot& before, const CounterSnapshot& after, int threads,
                                      std::optional<std::uint64_t> ownBytes);

// How often the processors' frequencies are read during a test: right after a sample,
// once this long has passed since the last reading, and after the last sample. A test
// of 3 or 4 seconds gets about five readings spread over its length, whatever the
// length of its samples, and a machine with many processors pays for no more.
inline constexpr std::chrono::milliseconds kFrequencyInterval{1000};

// Reads the counters at construction and again at stop(); for processor and memory
// tests, afterSample() reads the processors' frequencies between samples. Without
// kernel files (no host given) it reads nothing and finds nothing.
class InterferenceWatch {
 public:
  InterferenceWatch(const std::optional<HostFs>& host, TestKind kind, int threads,
                    std::optional<std::string> diskStat = {});
  // Called right after each sample, outside its timing.
  void afterSample();
  // The frequency readings taken so far.
  std::size_t frequencyReadings() const { return frequencies_.size(); }
  // Ends the window; ownBytes is the test's own disk traffic for a storage test.
  void stop(std::optional<std::uint64_t> ownBytes = {});
  // The warning texts of the ended window.
  const std::vector<std::string>& findings() const { return findings_; }

 private:
  CounterSnapshot read() const;
  bool slowsProcessor() const { return kind_ != TestKind::storage; }
  bool slowedBySwap() const { return kind_ != TestKind::processor; }
  std::optional<HostFs> host_;
  TestKind kind_ = TestKind::processor;
  int threads_ = 1;
  std::vector<int> cpus_;
  std::optional<std::string> diskStat_;
  std::vector<Frequency> maxima_;                    // the highest frequency of each allowed processor
  std::vector<std::vector<Frequency>> frequencies_;  // read after samples
  std::chrono::steady_clock::time_point lastReading_{};
  bool unread_ = false;  // a sample ended since the last reading
  CounterSnapshot before_;
  std::vector<std::string> findings_;
};

}  // namespace pelmora::bench
