/*
 * Builds the shell that the page functions put their markup in, and the encoders that markup
 * depends on. page() escapes the title but inserts the body as it stands, so a body must have its
 * texts passed through escape() beforehand. The style sheet is made separately: styleSheet() joins
 * fixed rules with those stackLabels() generates from a table of selectors and column names, and
 * keeps the result for later calls.
 */
#include "server/pages/frame.hpp"

#include <vector>

#include "base/text.hpp"

namespace pelmora::server::pages {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Walks the text one character at a time, copying it, replacing it or writing an entity. Tab and
// newline count as control characters here, so they come out as U+FFFD too.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    // An ASCII byte is one character; anything else must be a well-formed sequence.
    std::size_t n = static_cast<unsigned char>(c) < 0x80 ? 1 : utf8Length(s, i);
    // Steps over a single byte of a malformed sequence, so a valid character right behind a bad
    // byte survives. Two stray 0xFF bytes give two replacement characters.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += kReplacement;
          else
            out += c;
      }
    } else {
      // A multi-byte character is copied whole; in well-formed UTF-8 none of its bytes can be one
      // of the ASCII characters handled above.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string urlEncode(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that bytes above 0x7F keep their value. Encoding goes byte by
  // byte: a space becomes %20, and a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHexByte(out, c, true);
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 600);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  out += escape(title);
  out +=
      " · pelmora results</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>"
      "<header><a class=\"home\" href=\"/\">pelmora results</a><nav><a href=\"/account\">Your runs</a></nav>"
      "</header><main>";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

namespace {

// On a phone a table's rows stack as cards, each cell led by its column's name: the
// tables by their class (the run page's results by their seven columns, the side-by-side
// results by their five), the names of their columns in order.
struct Stacked {
  const char* table;
  std::vector<const char*> columns;
};

// Writes one ::before rule for each named column; in table.runs the second name, Received, labels
// the cell at nth-child(2). Cells are found by position alone, so the names must stay in the order
// in which the tables write their cells. They go into a quoted CSS string as they are, so a new
// name must not hold a quote or a backslash.
std::string stackLabels() {
  // Both kinds of results table share one class, so the header count tells them apart: the first
  // selector needs at least seven header cells, the second at most five. Without that, the labels
  // of one would land on the cells of the other.
  static const Stacked kTables[] = {
      {"table.results:has(thead th:nth-child(7))", {"Test", "Value", "Unit", "Samples", "Threads", "Warnings", ""}},
      {"table.results:not(:has(thead th:nth-child(6)))", {"Test", "First run", "Second run", "Unit", "Ratio"}},
      {"table.side-by-side", {"", "First run", "Second run", ""}},
      {"table.runs", {"Run", "Received", "Processor", "Client", "Status"}},
      {"table.nearest", {"Run", "Processor", "Memory", "Figure", "Received"}},
      {"table.best", {"Run", "Processor", "Memory", "Figure", "Received"}},
      {"table.disks", {"#", "Model", "Kind", "Capacity", "Link", "Power-on hours"}},
      {"table.gpus", {"#", "Model", "Kind", "Driver", "Measured through"}},
      {"table.history", {"Received", "Run", "Figure", "Change", "What changed"}},
  };
  std::string out;
  // CSS counts children from 1, hence i + 1. A column with an empty name gets no rule but still
  // takes its position, so in table.side-by-side the first rule is for child 2.
  for (const auto& t : kTables)
    for (std::size_t i = 0; i < t.columns.size(); ++i)
      if (*t.columns[i])
        out += format(".scroll %s tbody tr>:nth-child(%zu)::before{content:\"%s\"}\n", t.table, i + 1, t.columns[i]);
  return out;
}

}  // namespace

// The sheet is built on the first call and kept in a static, so the returned view stays valid
// afterwards. The first literal ends with its media block still open: the rules from stackLabels()
// go inside it and the brace after them closes it, so the labels apply only up to a width of
// 40rem.
std::string_view styleSheet() {
  // Chart text is 14 units in a chart about as wide as its box at desktop width, so it
  // renders at 12 px or more there, and larger units on a phone, where the charts shrink;
  // tables sit in boxes that scroll sideways on a narrow screen instead of being cut off.
  static const std::string sheet =
      R"(body{font-family:system-ui,sans-serif;margin:0;color:#1d2330;background:#fafbfc;line-height:1.4}
header{display:flex;justify-content:space-between;align-items:center;padding:.6rem 1.2rem;background:#1d2330}
header a{color:#fff;text-decoration:none}header .home{font-weight:600}
main{max-width:62rem;margin:0 auto;padding:1rem 1.2rem 3rem}
h1{font-size:1.5rem;overflow-wrap:anywhere}h2{font-size:1.2rem;margin-top:2rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;margin:.5rem 0 1rem;width:100%}
th,td{text-align:left;padding:.3rem .6rem;border-bottom:1px solid #dde1e7;vertical-align:top}
th{background:#eef1f5;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}td.date{white-space:nowrap}
.machine th{width:12rem}.note{background:#fff6d6;border:1px solid #e8d48b;padding:.6rem .8rem}
tr.differs td,tr.differs th{background:#fff6d6}td.mark{color:#9a3412;font-weight:600;white-space:nowrap}
tr.disturbed td{background:#fff9e8}ul.warnings{margin:0;padding-left:1.1rem;font-size:.9rem;color:#7c4a03}
tr.this-run-row td{font-weight:600;background:#eef4ff}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(26rem,100%),1fr));gap:1rem}
figure{margin:0;background:#fff;border:1px solid #dde1e7;padding:.5rem}figcaption{font-size:.9rem}
figure.wide svg{max-width:46rem;display:block}
svg{width:100%;height:auto}svg text{font-size:14px}
form.filter{display:flex;gap:1rem;flex-wrap:wrap;align-items:end}label{display:flex;flex-direction:column;font-size:.9rem}
select,input,button{font:inherit;padding:.3rem;max-width:100%}.muted{color:#5d6675}
dl.figures{display:grid;grid-template-columns:max-content 1fr;gap:.2rem 1rem}dl.figures dt{font-weight:600}
dl.figures dd{margin:0;font-variant-numeric:tabular-nums}
ul.models{columns:18rem auto;padding-left:1.2rem}ol.best-runs li,ol.ranking li{margin:.15rem 0}
form.search{margin:.6rem 0}form.search input{margin-left:.5rem;min-width:14rem;max-width:100%}
ul.standings{list-style:none;padding:0;margin:0;display:grid;gap:.6rem}
li.standing{border:1px solid #dde1e6;border-radius:4px;padding:.5rem .8rem}li.standing.low{border-color:#e3a29c;background:#fff7f6}
li.standing p{margin:.2rem 0}p.what .num{font-variant-numeric:tabular-nums;margin-left:.4rem}
div.scope{display:flex;flex-wrap:wrap;align-items:center;gap:.2rem 1rem}div.scope p{flex:1 1 20rem}
svg.bar{width:12rem;max-width:100%;height:1rem}ul.reasons{margin:.2rem 0 .2rem;padding-left:1.2rem;color:#7a1f17}
select,input{max-width:100%}td{overflow-wrap:anywhere}
@media (max-width:40rem){svg.samples text,svg.history text{font-size:19px}svg.distribution text{font-size:24px}
.machine th{width:auto}.scroll table:has(thead) thead{display:none}
.scroll table:has(thead),.scroll table:has(thead) tbody,.scroll table:has(thead) tr{display:block}
.scroll table:has(thead) tr{border:1px solid #dde1e6;margin:0 0 .5rem}
.scroll table:has(thead) td,.scroll table:has(thead) tbody th{display:flex;justify-content:space-between;gap:.75rem;text-align:right;border:0;border-bottom:1px solid #eef1f5;white-space:normal}
.scroll table:has(thead) td::before,.scroll table:has(thead) tbody th::before{font-weight:600;text-align:left;flex:none;max-width:45%}
)" + stackLabels() +
      "}\n" + R"(
)";
  return sheet;
}

}  // namespace pelmora::server::pages
