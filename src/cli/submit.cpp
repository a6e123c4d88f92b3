#include "cli/submit.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "cli/answer.hpp"
#include "cli/build_info.hpp"
#include "cli/standing.hpp"
#include "cli/supervise.hpp"
#include "version/version.hpp"

namespace pelmora::cli {

std::string waitText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  bool negative = d < nanoseconds::zero();
  // The magnitude in unsigned arithmetic: negating the most negative count overflows.
  uint64_t ns = negative ? uint64_t{0} - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  auto secs = static_cast<int64_t>(ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0));
  std::string sign = negative && secs > 0 ? "-" : "";
  if (secs < 60) return format("%s%llds", sign.c_str(), static_cast<long long>(secs));
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h == 0) return format("%s%lldm%llds", sign.c_str(), static_cast<long long>(m), static_cast<long long>(s));
  return format("%s%lldh%lldm%llds", sign.c_str(), static_cast<long long>(h), static_cast<long long>(m),
                static_cast<long long>(s));
}

std::string privacyPage(std::string_view server) {
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  if (trimmed(server) == trimmed(kServerURL)) return std::string(kSite) + "/privacy";
  return client::hostOf(server) + "/privacy";
}

Result<client::Response> submitPatiently(const Context& ctx, std::ostream& out, std::string_view server,
                                         std::string_view key, const result::Run& run, const Patience& patience) {
  using Clock = Context::Clock;
  const auto deadline = Clock::now() + patience.limit;
  for (;;) {
    auto answer = client::SubmitWithKey(ctx, server, key, run);
    if (answer || !answer.error().is(client::kRateLimited)) return answer;

    auto wait =
        std::min(std::max(answer.error().detail<client::RateLimit>()->retryAfter, patience.minWait), patience.maxWait);
    if (Clock::now() + wait > deadline) return answer;

    out << "The server takes one run a minute from each network. Sending again in " << waitText(wait)
        << " (Ctrl+C to stop)...\n";
    out.flush();
    if (!ctx.waitFor(wait)) return answer;
  }
}

int sendRun(const Context& ctx, std::istream& in, std::ostream& report, const SendSettings& settings,
            const result::Run& run, const Patience& patience) {
  AnswerReader answers(in, ctx);
  return sendRun(ctx, answers, report, settings, run, patience);
}

int sendRun(const Context& ctx, AnswerReader& answers, std::ostream& report, const SendSettings& settings,
            const result::Run& run, const Patience& patience) {
  if (settings.ask) {
    report << format(
                  "\n%s %s?\nThe submission includes hardware details%s. Details: ", "Send these results to",
                  printable(client::hostOf(settings.server)).c_str(),
                  settings.noCountry ? " and measurements" : ", measurements and your country (from your connection)")
           << printable(privacyPage(settings.server)) << " [y/N] ";
    report.flush();
    auto answer = answers.next();
    if (!answer) {
      announceCancelled(report);
      return 130;
    }
    if (*answer != "y" && *answer != "yes") {
      report << "Not sent.\n";
      return 0;
    }
  }

  auto sent = submitPatiently(ctx, report, settings.server, settings.key, run, patience);
  if (!sent) {
    // Ctrl+C, in a wait or during an exchange, is the user's choice, not a failure.
    const bool cancelled = ctx.done();
    if (!cancelled) report << "Could not send the results: " << printable(sent.error().text()) << "\n";
    if (settings.onUnsent) settings.onUnsent(cancelled || client::sendingAgainMayHelp(sent.error()));
    if (!cancelled) return 1;
    announceCancelled(report);
    return 130;
  }
  // The service's texts are outside text: printed without control characters.
  report << "\nYour results: " << printable(sent->URL) << "\n";
  report << standingBlock(*sent, run);
  if (!sent->ClaimURL.empty()) report << "Save this run to an account: " << printable(sent->ClaimURL) << "\n";
  if (!sent->Latest.empty() && version::Compare(sent->Latest, kClientVersion) > 0)
    report << "A newer version (" << printable(sent->Latest) << ") is available at " << kSite << "/download\n";
  if (sent->Status != "ok") report << "Note: this run looked unusual, so it is shown but not used in comparisons.\n";
  report.flush();
  return 0;
}

}  // namespace pelmora::cli
