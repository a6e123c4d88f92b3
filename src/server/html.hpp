// Building blocks of the pages: escaping, the page frame and the SVG charts. Every text
// that comes from a run goes through escape() before it reaches a page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmora::server {

// Text safe inside an element or a quoted attribute: & < > " ' as entities, control
// characters and invalid UTF-8 as U+FFFD.
std::string escape(std::string_view s);

// Percent-encoding for a query value (everything but unreserved characters).
std::string urlEncode(std::string_view s);

// A whole page: the title (escaped here) and the body markup (already escaped).
std::string page(std::string_view title, std::string_view body);

// The style sheet the pages link to (served from /static/style.css).
std::string_view styleSheet();

// A line chart of one result's samples in measurement order, the median drawn as a
// dashed line and named in the chart's text.
std::string samplesChart(const std::vector<double>& samples, double median, std::string_view unit);

// A histogram of values over bins, with one value (this run) marked when given.
std::string distributionChart(const std::vector<double>& sortedValues, const double* mark, std::string_view unit);

// A measured number as the pages show it: the exact value in its shortest form, without
// exponent for ordinary magnitudes (1234.5 -> "1234.5", 12345678 -> "12345678").
std::string number(double v);

}  // namespace pelmora::server
