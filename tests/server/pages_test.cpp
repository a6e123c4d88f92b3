/*
 * Checks the page helpers as plain functions from values to text: HTML escaping, URL encoding,
 * number formatting and the SVG of the sample chart.
 */
#include <gtest/gtest.h>

#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using namespace pages;

TEST(Html, EscapesEverythingThatCouldBecomeMarkup) {
  EXPECT_EQ(escape("<img src=x onerror=\"alert('1')\">&"),
            "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;");
  // The literals are split because \x takes every hex digit that follows: unsplit, the b would
  // become part of the escape.
  EXPECT_EQ(escape("a\x01"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(escape("\xff"), "\xEF\xBF\xBD");
  // Each invalid byte is replaced on its own, so two bytes give two replacement characters.
  EXPECT_EQ(escape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  EXPECT_EQ(escape("Ryzen™ · 5800X"), "Ryzen™ · 5800X");
  EXPECT_EQ(urlEncode("cpu.multi.flate/v1"), "cpu.multi.flate%2Fv1");
  EXPECT_EQ(urlEncode("a b&c"), "a%20b%26c");
}

TEST(Html, FiguresAsTheReportWritesThem) {
  EXPECT_EQ(figure(1234.5), "1234");
  EXPECT_EQ(figure(0.5), "0.50");
  EXPECT_EQ(figure(12345678), "12345678");
  EXPECT_EQ(figure(78.4), "78.4");
}

TEST(Html, SampleChartMarksTheMedian) {
  auto svg = samplesChart({1, 2, 3}, 2, "MiB/s");
  EXPECT_EQ(svg.find("<svg class=\"samples\""), 0u);
  // The closing tag is six characters long, so this holds only when nothing follows it.
  EXPECT_EQ(svg.rfind("</svg>"), svg.size() - 6);
  EXPECT_NE(svg.find("class=\"median\""), std::string::npos);
  EXPECT_NE(svg.find("median 2.00 MiB/s"), std::string::npos);
  auto one = samplesChart({5}, 5, "ns");  // a single sample still draws
  EXPECT_NE(one.find("class=\"sample\""), std::string::npos);
}

}  // namespace
}  // namespace pelmora::server
