// The page frame: escaping, links' query values, the page around a body and its style
// sheet. Every text that comes from a run goes through escape() before it reaches a page.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::server::pages {

// Text safe inside an element or a quoted attribute: & < > " ' as entities, control
// characters and invalid UTF-8 as U+FFFD.
std::string escape(std::string_view s);

// Percent-encoding for a query value (everything but unreserved characters).
std::string urlEncode(std::string_view s);

// A whole page: the title (escaped here) and the body markup (already escaped).
std::string page(std::string_view title, std::string_view body);

// The style sheet the pages link to (served from /static/style.css).
std::string_view styleSheet();

}  // namespace pelmora::server::pages
