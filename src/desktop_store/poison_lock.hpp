// A mutual-exclusion lock that marks itself poisoned when an exception leaves the
// section that holds it. The mark is never cleared: every later lock() fails with the
// lock's fixed message. C++ mutexes do not poison on their own.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop_store/store_error.hpp"

namespace velmora::store {

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int exceptions_;
  };

  PoisonLock(T value, std::string_view poisoned_message)
      : value_(std::move(value)), poisoned_message_(poisoned_message) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock. Poisoned: releases it at once and fails with the message.
  StoreResult<Guard> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return store_fail(std::string(poisoned_message_));
    }
    return Guard(this);
  }

  bool poisoned() {
    std::lock_guard g(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
  std::string_view poisoned_message_;
};

}  // namespace velmora::store
