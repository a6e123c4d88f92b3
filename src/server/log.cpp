#include "server/log.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

using Clock = std::chrono::steady_clock;

// The most distinct error lines folded at once; others are written as they come.
constexpr std::size_t kFoldedTexts = 1024;

struct Line {
  std::string time, level, msg;
  const std::vector<LogField>* extra;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("time", s.time, result::Keep);
    f("level", s.level, result::Keep);
    f("msg", s.msg, result::Keep);
    for (const auto& e : *s.extra) std::visit([&](const auto& v) { f(e.key.c_str(), v, result::Keep); }, e.value);
  }
};

std::string encoded(const std::string& time, const char* level, const std::string& msg,
                    const std::vector<LogField>& fields) {
  auto text = result::encodeJSON(Line{time, level, msg, &fields});
  return text ? *text : std::string("{}");
}

std::string lineOf(const char* level, const std::string& msg, const std::vector<LogField>& fields) {
  return encoded(timeText(std::chrono::system_clock::now(), true), level, msg, fields) + "\n";
}

// Everything written to one log, with the thread that writes it. The thread lives as
// long as the process: a writer stuck on a stalled reader must not hold the exit.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {
    std::thread([this] { loop(); }).detach();
  }

  void add(const char* level, const std::string& msg, const std::vector<LogField>& fields) {
    std::lock_guard lock(mu_);
    if (std::string_view(level) == "error" && fold(msg, fields)) return;
    push(lineOf(level, msg, fields));
  }

  void flush(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    sweep(true);
    wake_.notify_one();
    idle_.wait_for(lock, within, [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct Folded {
    std::string msg;
    std::vector<LogField> fields;
    Clock::time_point since;  // when the last line of it was written
    long repeated = 0;        // times it came since, not written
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
  bool fold(const std::string& msg, const std::vector<LogField>& fields) {
    auto now = Clock::now();
    std::string key = encoded("", "error", msg, fields);
    auto it = folded_.find(key);
    if (it == folded_.end()) {
      if (folded_.size() < kFoldedTexts) folded_.emplace(std::move(key), Folded{msg, fields, now, 0});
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

  // Writes a folded line with the number of times it came since the last one written,
  // and starts a new window.
  void emit(Folded& f, Clock::time_point now) {
    auto fields = f.fields;
    fields.emplace_back("repeated", f.repeated);
    push(lineOf("error", f.msg, fields));
    f.repeated = 0;
    f.since = now;
  }

  // Writes the counts of lines whose window has passed (of all of them at the end) and
  // forgets lines not seen for a window.
  void sweep(bool all) {
    auto now = Clock::now();
    for (auto it = folded_.begin(); it != folded_.end();) {
      auto& f = it->second;
      bool passed = all || now - f.since >= kLogFoldWindow;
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
    const std::string name = "the log";  // only for the error, which is dropped
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kLogFoldWindow, [&] { return !queue_.empty(); });
      sweep(false);
      if (queue_.empty() && dropped_ > 0) {
        queue_.push_back(lineOf("warning", "log lines dropped", {{"dropped", dropped_}}));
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
      // A closed log loses the line; the service goes on.
      for (const auto& line : batch) (void)writeAll(fd_, line, name);
      lock.lock();
      writing_ = false;
      if (queue_.empty() && dropped_ == 0) idle_.notify_all();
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

LogField LogField::fixed(std::string k, double v, int decimals) {
  LogField out(std::move(k), int64_t{0});
  out.value = result::RawJSON{std::isfinite(v) ? format("%.*f", decimals, v) : "null"};
  return out;
}

void logLine(std::FILE* log, const char* level, const std::string& msg, const std::vector<LogField>& fields) {
  writerOf(log).add(level, msg, fields);
}

void flushLog(std::FILE* log, std::chrono::milliseconds within) { writerOf(log).flush(within); }

}  // namespace pelmora::server
