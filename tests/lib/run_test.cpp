/*
 * Checks that run_on_thread_with_stack runs a callable on a new thread with the requested stack
 * size and name, and that it returns an error code without running it when the thread cannot be
 * created.
 */
#include "lib/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace velmora::app {
namespace {

TEST(ContextThreadTest, RunsOnItsOwnThreadWithTheRequestedStackAndName) {
  std::size_t stack = 0;
  char name[16] = {};
  bool other_thread = false;
  pthread_t caller = pthread_self();
  int rc = run_on_thread_with_stack(CONTEXT_THREAD_STACK_BYTES, "app-context", [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(other_thread);
  // The stack is checked within 8 to 9 MiB rather than at an exact size.
  EXPECT_GE(stack, std::size_t{8} * 1024 * 1024);
  EXPECT_LT(stack, std::size_t{9} * 1024 * 1024);
  EXPECT_STREQ(name, "app-context");
}

TEST(ContextThreadTest, AStackTheSystemRefusesIsReportedAndNothingRuns) {
  bool ran = false;
  // A one-byte stack is below what pthreads accepts, so creation fails and rc is an errno value
  // with a message from strerror.
  int rc = run_on_thread_with_stack(1, "app-context", [&] { ran = true; });
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(ran);
  EXPECT_STRNE(std::strerror(rc), "");
}

}  // namespace
}  // namespace velmora::app
