// How often the window replaces a web process that died.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace velmora::framework {

// A process is replaced after each death until `max_deaths` deaths fall within
// `window`; from then on never again, so that a page that brings its process down at
// once cannot keep the program loading it.
class RestartLimit {
 public:
  using Clock = std::chrono::steady_clock;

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

 private:
  std::size_t max_deaths_;
  Clock::duration window_;
  std::deque<Clock::time_point> deaths_;
  bool stopped_ = false;
};

}  // namespace velmora::framework
