#include "cli/tabwriter.hpp"

namespace pelmora::cli {

namespace {
constexpr std::size_t kPadding = 2;
}

std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

void TabWriter::flush() {
  lines_.clear();
  Line line;
  std::string cell;
  for (char c : buf_) {
    if (c == '\t' || c == '\n') {
      line.push_back({cell, charCount(cell)});
      cell.clear();
      if (c == '\n') {
        lines_.push_back(std::move(line));
        line.clear();
      }
    } else {
      cell += c;
    }
  }
  // Text after the last newline is an unfinished line, written without a newline.
  line.push_back({cell, charCount(cell)});
  lines_.push_back(std::move(line));
  buf_.clear();
  widths_.clear();
  format(0, lines_.size());
  lines_.clear();
}

// Column k's blocks are nested inside column k-1's: each block of lines that all have a
// tab-ended cell in the current column fixes that column's width, then the columns to
// its right are formatted within the block.
std::size_t TabWriter::format(std::size_t line0, std::size_t line1) {
  std::size_t column = widths_.size();
  for (std::size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;
    writeLines(line0, cur);
    line0 = cur;
    std::size_t width = 0;
    for (; cur < line1; ++cur) {
      const Line& l = lines_[cur];
      if (column + 1 >= l.size()) break;
      width = std::max(width, l[column].width + kPadding);
    }
    widths_.push_back(width);
    format(line0, cur);
    widths_.pop_back();
    line0 = cur;
    if (cur == line1) break;
  }
  writeLines(line0, line1);
  return line1;
}

void TabWriter::writeLines(std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& l = lines_[i];
    for (std::size_t j = 0; j < l.size(); ++j) {
      const Cell& c = l[j];
      if (j >= widths_.size()) {
        out_ << c.text;
        continue;
      }
      std::string pad(widths_[j] > c.width ? widths_[j] - c.width : 0, ' ');
      if (align_ == Align::Right)
        out_ << pad << c.text;
      else
        out_ << c.text << pad;
    }
    if (i + 1 < lines_.size()) out_ << '\n';
  }
  if (line0 < line1) out_.flush();
}

}  // namespace pelmora::cli
