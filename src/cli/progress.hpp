// The progress line of each test. On a terminal a test that runs longer than a second
// shows what is happening (elapsed seconds, samples so far, the latest figure), redrawn
// in place; when the test ends the line is left as it is printed anywhere else. Off a
// terminal every line is written once, as it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.hpp"
#include "bench/runner.hpp"

namespace pelmora::cli {

class ProgressLine {
 public:
  // live: out is a terminal, whose width is read from fd. Without it nothing is redrawn
  // and no thread is started. A cancelled ctx ends an open line at once, so that the
  // next words start on a line of their own.
  ProgressLine(std::ostream& out, bool live, int fd, Context ctx);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // A test starts: line is its progress line without the newline, unit the unit of
  // its samples.
  void start(std::string line, std::string unit);
  // A sample of the running test.
  void sample(double value);
  // Ends the open line, if any. Anything else written to out while tests run must come
  // after this.
  void settle();
  // settle, then text.
  void print(std::string_view text);

  // Where the running storage test shows the pass it is in.
  bench::PassMeter& meter() { return meter_; }

  // A storage pass as it goes: the bytes done and the time since it began.
  struct Pass {
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds elapsed{0};
  };
  // The live text of a line: "LINE · 12 s · 3 samples · 14.7 MiB/s"; without a sample
  // the figure is left out. During a storage pass the pass is shown instead:
  // "LINE · 12 s · 24 MiB · 2.00 MiB/s".
  static std::string liveText(const std::string& line, std::chrono::seconds elapsed, int samples,
                              std::optional<double> latest, const std::string& unit,
                              std::optional<Pass> pass = std::nullopt);

 private:
  void tick();
  void settleLocked();

  std::ostream& out_;
  const bool live_;
  const int fd_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool open_ = false;      // a line is written without its newline
  std::size_t drawn_ = 0;  // characters of the widest text drawn on the open line
  std::string line_, unit_;
  std::chrono::steady_clock::time_point started_;
  int samples_ = 0;
  std::optional<double> latest_;
  std::string last_;  // the text last drawn
  bench::PassMeter meter_;
  std::thread ticker_;
};

// Whether the stream writes to a terminal, and which descriptor it writes to (-1 for
// a stream of the program's own).
int terminalOf(const std::ostream& out);

}  // namespace pelmora::cli
