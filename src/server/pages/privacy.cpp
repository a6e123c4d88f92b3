/*
 * Renders the privacy page from the service's settings. An operator's own text, when there is one,
 * replaces the built-in sections and is turned into paragraphs; otherwise the page describes the
 * run record, the sender's data and deletion. The sentences on rate limiting, the access log and
 * retention are chosen from the view's values, so the wording has to change along with the
 * behaviour it describes.
 */
#include "server/pages/pages.hpp"

#include "base/text.hpp"
#include "server/pages/frame.hpp"

namespace pelmora::server::pages {

namespace {

// Plain text as paragraphs: a blank line (or several) ends one; the lines within one
// are kept apart by a newline, which a browser shows as a space.
std::string paragraphs(std::string_view text) {
  // Lines gather in para until a blank line or the end flushes them: "a\r\nb\r\n\r\nc" becomes one
  // paragraph holding a and b and a second holding c.
  std::string out, para;
  auto flush = [&] {
    // The check makes repeated blank lines harmless, since a flush with nothing gathered writes no
    // empty paragraph. The text was escaped as it was gathered, so it goes in as it is.
    if (!para.empty()) out += "<p>" + para + "</p>";
    para.clear();
  };
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);  // a file written on Windows
    if (trimView(line).empty()) {
      flush();
      continue;
    }
    if (!para.empty()) para += '\n';
    para += escape(line);
  }
  // The last paragraph usually has no blank line after it and would be lost without this.
  flush();
  return out;
}

std::string senderText(const PrivacyView& v) {
  // An interval of zero or less means no limit, so the text then says that no network is held.
  std::string held =
      v.rateSeconds > 0
          ? format(
                "To take one run from each network every %ld seconds, the service holds the sender's network (the "
                "first %d bits of an IPv4 address, %d of an IPv6 address) until that time is over.",
                v.rateSeconds, v.v4Prefix, v.v6Prefix)
          : std::string("The service takes any number of runs from a network and holds no sender's network.");
  // A setting other than "none" or "truncated" falls through to the sentence saying full addresses
  // are logged. The 24 and 48 bits are fixed in this text, unlike the prefixes above, which come
  // from the view.
  const char* log = v.logged == "none" ? "Its access log names no address."
                    : v.logged == "truncated"
                        ? "Its access log names only the network each request came from (the first 24 bits of an "
                          "IPv4 address, 48 of an IPv6 address)."
                        : "Its access log names the address each request came from.";
  return "No IP address, country or host name is kept with a run. " + held + " " + log;
}

}  // namespace

std::string privacyPage(const PrivacyView& v) {
  std::string out = "<h1>What this service keeps</h1>";
  // The operator's text stands alone under the heading: none of the built-in sections below are
  // added to it.
  if (!v.operatorText.empty()) return page("Privacy", out + paragraphs(v.operatorText));
  out += "<h2>About a run</h2><p>" +
         escape(
             "The run record as it was sent: the program version, the hardware details (models, sizes, link speeds, "
             "firmware revisions, memory part numbers; no serial numbers, host names or user names), every "
             "measurement with its samples, and the start time and duration of the run. With it, the time it "
             "arrived, whether it looked plausible, and each figure with the processor and disk model it was "
             "measured with, for the comparisons. A run is public: whoever has its address can see it.") +
         "</p>";
  out += "<h2>About the sender</h2><p>" + escape(senderText(v)) + "</p><p>" +
         escape(
             "A run sent with an account key keeps a salted hash of the key (never the key itself), so that the key "
             "lists its runs.") +
         "</p>";
  // The retention sentence appears only for a positive number of days; with 0 the section ends
  // after the comparisons.
  out += "<h2>Deleting a run</h2><p>" +
         escape(
             "Whoever holds a run's claim link, which its sender is given when the run is accepted, can delete it, "
             "and so can the operator of this service; its figures then leave every comparison." +
             (v.retentionDays > 0 ? format(" Runs older than %d days are deleted.", v.retentionDays) : "")) +
         "</p>";
  return page("Privacy", out);
}

}  // namespace pelmora::server::pages
