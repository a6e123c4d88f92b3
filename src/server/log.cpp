#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.hpp"
#include "result/json.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

using Clock = std::chrono::steady_clock;

// The most distinct error texts folded at once; others are written as they come.
constexpr std::size_t kFoldedTexts = 1024;

std::string lineOf(const char* level, const std::string& msg, const std::string& extra) {
  std::string line = "{\"time\":" + jsonString(timeText(std::chrono::system_clock::now(), true)) +
                     ",\"level\":" + jsonString(level) + ",\"msg\":" + jsonString(msg);
  if (!extra.empty()) line += "," + extra;
  line += "}\n";
  return line;
}

// Everything written to one log, with the thread that writes it. The thread lives as
// long as the process: a writer stuck on a stalled reader must not hold the exit.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {
    std::thread([this] { loop(); }).detach();
  }

  void add(const char* level, const std::string& msg, const std::string& extra) {
    std::lock_guard lock(mu_);
    if (std::string_view(level) == "error" && fold(msg, extra)) return;
    push(lineOf(level, msg, extra));
  }

  void flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    sweep(Clock::time_point::max());
    wake_.notify_one();
    idle_.wait_for(lock, within, [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct Folded {
    std::string msg, extra;
    Clock::time_point since;  // when the last line of this text was written
    long repeated = 0;        // lines of this text not written since
  };

  void push(std::string line) {
    if (queue_.size() >= kLogQueueLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    wake_.notify_one();
  }

  // Whether an error line is folded into a later one.
  bool fold(const std::string& msg, const std::string& extra) {
    auto now = Clock::now();
    auto it = folded_.find(msg + '\n' + extra);
    if (it == folded_.end()) {
      if (folded_.size() < kFoldedTexts) folded_.emplace(msg + '\n' + extra, Folded{msg, extra, now, 0});
      return false;
    }
    auto& f = it->second;
    if (now - f.since >= kLogFoldWindow && f.repeated == 0) {
      f.since = now;  // once in a while: written as it is
      return false;
    }
    ++f.repeated;
    if (now - f.since >= kLogFoldWindow) emit(f, now);
    return true;
  }

  // Writes the line of a folded text with the number of times it came since the last
  // one written, and starts a new window.
  void emit(Folded& f, Clock::time_point now) {
    std::string extra = f.extra + (f.extra.empty() ? "" : ",") + format("\"repeated\":%ld", f.repeated);
    push(lineOf("error", f.msg, extra));
    f.repeated = 0;
    f.since = now;
  }

  // Writes the counts of texts whose window has passed (all of them when until is
  // the end of time) and forgets texts not seen for a window.
  void sweep(Clock::time_point until) {
    auto now = Clock::now();
    for (auto it = folded_.begin(); it != folded_.end();) {
      auto& f = it->second;
      bool passed = until == Clock::time_point::max() || now - f.since >= kLogFoldWindow;
      if (passed && f.repeated > 0) {
        emit(f, now);
        ++it;
      } else if (passed) {
        it = folded_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kLogFoldWindow, [&] { return !queue_.empty(); });
      sweep(Clock::now());
      if (queue_.empty() && dropped_ > 0) {
        queue_.push_back(lineOf("warning", "log lines dropped", format("\"dropped\":%zu", dropped_)));
        dropped_ = 0;
      }
      if (queue_.empty()) {
        idle_.notify_all();
        continue;
      }
      std::deque<std::string> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (const auto& line : batch) writeAll(line);
      lock.lock();
      writing_ = false;
      if (queue_.empty() && dropped_ == 0) idle_.notify_all();
    }
  }

  void writeAll(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed log: the line is lost, the service goes on
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  bool writing_ = false;
  std::unordered_map<std::string, Folded> folded_;
};

Writer& writerOf(std::FILE* log) {
  static std::mutex mu;
  // Never destroyed: see Writer.
  static auto* writers = new std::map<std::FILE*, std::unique_ptr<Writer>>();
  std::lock_guard lock(mu);
  auto& w = (*writers)[log];
  if (!w) {
    std::fflush(log);  // whatever stdio holds goes first
    w = std::make_unique<Writer>(::fileno(log));
  }
  return *w;
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  result::json_detail::appendString(out, s);
  return out;
}

void logLine(std::FILE* log, const char* level, const std::string& msg, const std::string& extra) {
  writerOf(log).add(level, msg, extra);
}

void flushLog(std::FILE* log, std::chrono::milliseconds within) { writerOf(log).flush(within); }

}  // namespace pelmora::server
