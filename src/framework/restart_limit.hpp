// How often the window replaces a web process that died.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace velmora::framework {

// A process is replaced after each death until `max_deaths` deaths fall within
// `window`; from then on never again, so that a page that brings its process down at
// once cannot keep the program loading it.
class RestartLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // What follows one death: whether the page loads again in a new process, and the line
  // for standard error (the levelled log has no sink) that says so.
  struct Outcome {
    bool replace;
    std::string line;
  };

  RestartLimit(std::size_t max_deaths, Clock::duration window) : max_deaths_(max_deaths), window_(window) {}

  // Records a death at `now` (times never go back); true when the process is to be
  // replaced.
  bool replace_after_death(Clock::time_point now) {
    if (stopped_) return false;
    deaths_.push_back(now);
    while (now - deaths_.front() >= window_) deaths_.pop_front();
    stopped_ = deaths_.size() >= max_deaths_;
    return !stopped_;
  }

  // As replace_after_death, with the line that reports it; `cause` says how the process
  // ended ("crashed").
  Outcome after_death(Clock::time_point now, std::string_view cause) {
    const bool replace = replace_after_death(now);
    std::string line = "velmora: the web process " + std::string(cause);
    line += replace ? "; loading the start page again" : ", too often within a minute; the page is not loaded again";
    return {replace, std::move(line)};
  }

 private:
  std::size_t max_deaths_;
  Clock::duration window_;
  std::deque<Clock::time_point> deaths_;
  bool stopped_ = false;
};

}  // namespace velmora::framework
