/*
 * Words the comparisons in the service's answer for the user. standingBlock goes through the
 * standings once, drops those that do not fit a result of this run, and splits the others at the
 * 10th and 90th percentiles. unusualLine writes a sentence for each result outside that range,
 * while those inside are only counted for the closing line.
 */
#include "cli/standing.hpp"

#include <cmath>
#include <set>

#include "base/text.hpp"
#include "result/catalogue.hpp"

namespace pelmora::cli {

namespace {

bool sameHardware(std::string_view scope) {
  return scope == result::kScopeProcessor || scope == result::kScopeDrive || scope == result::kScopeGraphics;
}

// "of the same processor", "of the same drive (MODEL)".
std::string scopeWords(const result::ResultStanding& s) {
  // Relies on standingBlock having let only the three sameHardware scopes through: whatever is
  // neither processor nor drive is called a graphics device.
  if (s.Scope == result::kScopeProcessor) return "of the same processor";
  std::string noun = s.Scope == result::kScopeDrive ? "drive" : "graphics device";
  return "of the same " + noun + (s.Model.empty() ? "" : " (" + printable(s.Model) + ")");
}

// The smallest whole percent of n that holds k of them (k of n are within the lowest or
// highest this many percent).
int64_t shareUp(int64_t k, int64_t n) { return (k * 100 + n - 1) / n; }

std::string unusualLine(const result::ResultStanding& s, double value, bool low) {
  auto [row, found] = result::Lookup(s.Test);
  std::string line = "Among " + grouped(s.Runs) + " runs " + scopeWords(s) + ": " + (found ? row.Label : s.Test) + " ";
  const char* side = low ? "below" : "above";
  // A median of zero would divide by zero; the line then says just "below" or "above" without a
  // percentage.
  if (s.Median > 0) {
    double pct = std::fabs(value - s.Median) / s.Median * 100;
    line += pct < 1 ? std::string("less than 1 %") : format("%ld %%", std::lround(pct));
    line += " ";
  }
  line += std::string(side) + " their median (";
  int64_t beyond = low ? s.Above : s.Below;  // the compared runs on the other side
  // Here shareUp would give 0 and the line "lowest 0 %". Otherwise, with 200 runs of which 190 lie
  // above a low value, shareUp(10, 200) gives "lowest 5 %".
  if (beyond >= s.Runs)
    line += std::string(side) + " all of them)";
  else
    line += format("%s %lld %%)", low ? "lowest" : "highest", static_cast<long long>(shareUp(s.Runs - beyond, s.Runs)));
  for (std::size_t i = 0; i < s.Reasons.size(); ++i) line += (i ? "; " : ": ") + printable(s.Reasons[i]);
  return line + ".\n";
}

}  // namespace

std::string standingBlock(const result::Response& answer, const result::Run& run) {
  const auto& results = run.Results ? *run.Results : std::vector<result::Result>{};
  std::string lines;
  std::set<int> seen, usual;
  int unusual = 0;
  bool any = false;
  for (const auto& s : answer.Standings) {
    if (!sameHardware(s.Scope) || s.Result < 0 || s.Result >= std::ssize(results)) continue;
    const auto& r = results[static_cast<std::size_t>(s.Result)];
    if (r.Test != s.Test) continue;
    // Set before the count of runs is tested, so that too few runs lead to a message rather than
    // to an empty block.
    any = true;
    // A standing with too few runs does not mark its result as seen: after one with 4 runs, a
    // later one with 50 for the same result is still used.
    if (s.Runs < kStandingMinRuns || seen.contains(s.Result)) continue;
    seen.insert(s.Result);
    // Both comparisons are strict, so a value equal to P10 or P90 counts as expected.
    bool low = r.Value<s.P10, high = r.Value> s.P90;
    if (!low && !high) {
      usual.insert(s.Result);
      continue;
    }
    lines += unusualLine(s, r.Value, low);
    ++unusual;
  }
  if (!any) return "";
  auto n = static_cast<int>(usual.size());
  if (unusual == 0 && n == 0) return "Too few runs of the same hardware yet to say how this machine stands.\n";
  if (n == 0) return lines;
  if (unusual > 0)
    return lines + (n == 1 ? std::string("The other compared result is as expected.\n")
                           : format("The other %d compared results are as expected.\n", n));
  return n == 1 ? "The compared result is as expected for the same hardware.\n"
                : format("All %d compared results are as expected for the same hardware.\n", n);
}

}  // namespace pelmora::cli
