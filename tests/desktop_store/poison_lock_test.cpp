/*
 * Tests that PoisonLock hands out its guarded value through lock() until an exception escapes
 * while a guard is held. After that, lock() returns the configured message, while an exception
 * thrown and caught inside the section leaves the lock usable.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop_store/poison_lock.hpp"

using velmora::store::PoisonLock;

TEST(PoisonLock, AnExceptionLeavingTheSectionPoisonsForGood) {
  PoisonLock<int> lock(0, "desktopcache is vergrendeld");
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 1;
  }
  // An ordinary error result does not poison; only an escaping exception does.
  EXPECT_FALSE(lock.poisoned());
  try {
    auto guard = lock.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // Two refusals in a row show that the poisoned state persists rather than clearing after the
  // first refusal.
  for (int i = 0; i < 2; ++i) {
    auto again = lock.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "desktopcache is vergrendeld");
  }
}

TEST(PoisonLock, ACaughtExceptionInsideTheSectionDoesNotPoison) {
  PoisonLock<int> lock(0, "unlockstatus is vergrendeld");
  {
    auto guard = lock.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(lock.lock());
}
