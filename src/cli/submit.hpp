// Sending the run with patience: the service takes one run a minute from each network,
// so a refusal for that reason is waited out, within limits, while the user is told.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "cli/answer.hpp"
#include "base/error.hpp"
#include "client/submit.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

// How long to keep trying and how long one wait may be. The defaults are the program's;
// tests shorten them.
struct Patience {
  std::chrono::milliseconds limit = std::chrono::minutes(15);  // from the first attempt
  std::chrono::milliseconds minWait = std::chrono::seconds(1);
  std::chrono::milliseconds maxWait = std::chrono::minutes(15);
};

// Sends run until it is accepted, refused for a reason other than the rate limit, the
// context is cancelled or the time limit would pass during the next wait. Each wait is
// announced on out. Cancellation during a wait returns the last rate-limit error.
Result<client::Response> submitPatiently(const Context& ctx, std::ostream& out, std::string_view server,
                                         std::string_view key, const result::Run& run, const Patience& patience = {});

// What the end of a run needs to send the record.
struct SendSettings {
  std::string server;      // -server
  std::string key;         // -key or PELMORA_KEY; never printed
  bool ask = true;         // ask for consent first (no -yes)
  bool noCountry = false;  // -no-country, which changes the question's wording
  // Called when the record was not sent (sending failed, or Ctrl+C stopped it), before
  // the run ends; sendAgain is false after a refusal that sending the same record
  // again cannot mend.
  std::function<void(bool sendAgain)> onUnsent;
};

// The end of a run: the consent question (when asked) answered by the next answer, the
// patient submission and the lines that report the answer, all on report. Returns the
// exit status: 0 when sent or not wanted, 1 when sending failed, 130 when the run was
// cancelled at the question or while sending ("\nCancelled.\n" is written, after
// onUnsent when something was to be sent).
int sendRun(const Context& ctx, AnswerReader& answers, std::ostream& report, const SendSettings& settings,
            const result::Run& run, const Patience& patience = {});
// The same, answered by one line of in.
int sendRun(const Context& ctx, std::istream& in, std::ostream& report, const SendSettings& settings,
            const result::Run& run, const Patience& patience = {});

// Where the service at server says what it keeps of a run: the site address's
// "/privacy" for the program's own service, otherwise hostOf(server) + "/privacy".
std::string privacyPage(std::string_view server);

// A wait as the user reads it: rounded to whole seconds (halves away from zero), then
// "45s", "1m0s", "2m30s", "1h0m0s".
std::string waitText(std::chrono::nanoseconds d);

}  // namespace pelmora::cli
