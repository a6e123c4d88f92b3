// An elastic-column writer: cells end at tabs, and each column is as wide as its widest
// cell in a block of consecutive lines that have that column, plus two.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pelmora::cli {

class TabWriter {
 public:
  enum class Align { Left, Right };
  TabWriter(std::ostream& out, Align align) : out_(out), align_(align) {}

  TabWriter& operator<<(const std::string& s) {
    buf_ += s;
    return *this;
  }
  // Writes the aligned text of everything written since the last flush.
  void flush();

 private:
  struct Cell {
    std::string text;
    std::size_t width;  // in characters, not bytes
  };
  using Line = std::vector<Cell>;  // all cells but the last end with a tab

  std::size_t format(std::size_t line0, std::size_t line1);
  void writeLines(std::size_t line0, std::size_t line1);

  std::ostream& out_;
  Align align_;
  std::string buf_;
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;
};

// Number of UTF-8 characters in s.
std::size_t charCount(const std::string& s);

}  // namespace pelmora::cli
