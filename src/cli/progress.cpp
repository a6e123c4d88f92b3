#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

#include "base/text.hpp"
#include "bench/runner.hpp"
#include "cli/report.hpp"

namespace pelmora::cli {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);          // a test shows details after this
constexpr auto kRedraw = std::chrono::milliseconds(250);  // at most four redraws a second

// Characters as the terminal shows them: UTF-8 continuation bytes take no column.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// s cut to at most n columns, never inside a character.
std::string cutTo(const std::string& s, std::size_t n) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (cols == n) return s.substr(0, i);
    ++cols;
  }
  return s;
}

}  // namespace

int terminalOf(const std::ostream& out) {
  int fd = -1;
  if (out.rdbuf() == std::cout.rdbuf()) fd = STDOUT_FILENO;
  if (out.rdbuf() == std::cerr.rdbuf()) fd = STDERR_FILENO;
  return fd >= 0 && ::isatty(fd) ? fd : -1;
}

std::string ProgressLine::liveText(const std::string& line, std::chrono::seconds elapsed, int samples,
                                   std::optional<double> latest, const std::string& unit, std::optional<Pass> pass) {
  if (pass) {
    const double rate = bench::mibPerSec(pass->bytes, pass->elapsed);
    return format("%s · %lld s · %llu MiB · %s MiB/s", line.c_str(), static_cast<long long>(elapsed.count()),
                  static_cast<unsigned long long>(pass->bytes >> 20), formatValue(bench::round(rate)).c_str());
  }
  std::string s = format("%s · %lld s · %d %s", line.c_str(), static_cast<long long>(elapsed.count()), samples,
                         samples == 1 ? "sample" : "samples");
  if (latest) {
    s += " · " + formatValue(bench::round(*latest));
    if (!unit.empty()) s += " " + unit;
  }
  return s;
}

ProgressLine::ProgressLine(std::ostream& out, bool live, int fd, Context ctx)
    : out_(out), live_(live), fd_(fd), ctx_(std::move(ctx)) {
  if (live_) ticker_ = std::thread([this] { tick(); });
}

ProgressLine::~ProgressLine() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    settleLocked();
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressLine::start(std::string line, std::string unit) {
  std::lock_guard lock(mu_);
  settleLocked();
  if (!live_) {
    out_ << line << "\n";
    out_.flush();
    return;
  }
  out_ << line;
  out_.flush();
  open_ = true;
  drawn_ = columns(line);
  line_ = std::move(line);
  unit_ = std::move(unit);
  started_ = std::chrono::steady_clock::now();
  samples_ = 0;
  latest_.reset();
  last_.clear();
  meter_.end();
}

void ProgressLine::sample(double value) {
  if (!live_) return;
  std::lock_guard lock(mu_);
  if (!open_) return;
  ++samples_;
  latest_ = value;
}

void ProgressLine::settle() {
  std::lock_guard lock(mu_);
  settleLocked();
}

void ProgressLine::print(std::string_view text) {
  std::lock_guard lock(mu_);
  settleLocked();
  out_ << text;
  out_.flush();
}

void ProgressLine::settleLocked() {
  if (!open_) return;
  open_ = false;
  // Details drawn over the line are wiped before the line is written again as it is.
  if (!last_.empty()) out_ << "\r" << std::string(drawn_, ' ') << "\r" << line_;
  out_ << "\n";
  out_.flush();
}

void ProgressLine::tick() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    wake_.wait_for(lock, kRedraw);
    if (stop_ || !open_) continue;
    if (ctx_.done()) {
      settleLocked();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    auto elapsed = now - started_;
    if (elapsed < kQuiet) continue;
    std::optional<Pass> pass;
    if (auto r = meter_.read()) pass = Pass{r->bytes, now - r->start};
    std::string text =
        liveText(line_, std::chrono::duration_cast<std::chrono::seconds>(elapsed), samples_, latest_, unit_, pass);
    // A line wider than the terminal would wrap, and the carriage return would then
    // redraw only its last row.
    winsize ws{};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) {
      const std::size_t width = ws.ws_col - 1u;
      if (columns(line_) > width) continue;
      text = cutTo(text, width);
    }
    if (text == last_) continue;
    const std::size_t cols = columns(text);
    out_ << "\r" << text;
    if (cols < drawn_) out_ << std::string(drawn_ - cols, ' ');
    out_.flush();
    drawn_ = std::max(drawn_, cols);
    last_ = std::move(text);
  }
}

}  // namespace pelmora::cli
