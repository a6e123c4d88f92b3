// Signs that the machine itself ran slower during a test: a processor slowed down to
// stay cool, a processor held below its highest frequency, and swapping. Each counter
// is read outside the test's samples; a file that is missing (virtual machines usually
// have no cpufreq, processors other than Intel's no throttle counters) makes its check
// stay silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hostfs.hpp"

namespace pelmora::bench {

// The thermal throttle counters of one processor, where the kernel offers them.
struct ThrottleCount {
  int cpu = 0;
  std::uint64_t core = 0;     // core_throttle_count
  std::uint64_t package = 0;  // package_throttle_count, shared by the package's processors
};

// The counters of the listed processors that have a thermal_throttle folder.
std::vector<ThrottleCount> readThrottle(const HostFs& fs, const std::vector<int>& cpus);

// One processor's current frequency against its highest, in kHz as cpufreq gives them.
struct Frequency {
  int cpu = 0;
  std::uint64_t curKHz = 0;
  std::uint64_t maxKHz = 0;
};

// The highest frequency (cpuinfo_max_freq) of the listed processors that have one;
// curKHz is left 0.
std::vector<Frequency> readMaxFrequencies(const HostFs& fs, const std::vector<int>& cpus);

// The current frequency (scaling_cur_freq) of each processor in `maxima`, carrying its
// highest frequency along; processors whose file cannot be read are left out.
std::vector<Frequency> readFrequencies(const HostFs& fs, const std::vector<Frequency>& maxima);

// Pages swapped in plus pages swapped out since boot (pswpin + pswpout of
// /proc/vmstat). None when unreadable.
std::optional<std::uint64_t> readSwapPages(const HostFs& fs);

// Below this share of its highest frequency a processor is called slowed: an all-core
// load on a desktop processor under normal cooling stays above it, a power-saving
// profile or a cooling limit goes below.
inline constexpr double kSlowFrequencyShare = 0.70;

// "slowed down to stay cool N times" when a processor's core or package counter rose
// between the two readings; N is the largest rise of any one processor.
std::optional<std::string> throttleFinding(const std::vector<ThrottleCount>& before,
                                           const std::vector<ThrottleCount>& after);

// The frequencies read right after samples of a test that ran `threads` threads.
// A thread's processor is not known after it ended, so each reading counts the
// `threads` processors nearest their highest frequency, which are the ones that were
// busy. Warns when those ran below kSlowFrequencyShare of their highest frequency on
// average.
std::optional<std::string> frequencyFinding(const std::vector<std::vector<Frequency>>& afterSamples, int threads);

// "the system was swapping" when any page went to or came from swap between the two
// readings.
std::optional<std::string> swapFinding(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after);

// A frequency in kHz as "4.80 GHz".
std::string gigahertz(std::uint64_t kHz);

}  // namespace pelmora::bench
