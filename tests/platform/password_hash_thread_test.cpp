// Argon2 must compute every lane on the calling thread. This program defines
// pthread_create itself, so that libargon2's calls (and every other one in the process)
// land here first and are counted before they go on to the real one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/password_hash.hpp"

namespace {

std::atomic<int> g_threads_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  ++g_threads_started;
  return real(thread, attr, start, arg);
}

namespace velmora::platform {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PasswordHashThreads, EveryLaneIsComputedOnTheCallingThread) {
  std::thread([] {}).join();
  ASSERT_EQ(g_threads_started.exchange(0), 1) << "pthread_create is not intercepted; the test would prove nothing";

  // From the argon2 command-line tool, which runs one thread per lane.
  const std::string by_tool[] = {
      "$argon2id$v=19$m=64,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$3SA6g+LKC0soHNL1Z3JVGe1gKGIUtjinGwV6VmvUKVs",
      "$argon2d$v=19$m=256,t=2,p=8$c2FsdHNhbHRzYWx0c2FsdA$HW3dXUoAZfNQOgQcX44U/g",
  };
  for (const auto& phc : by_tool) {
    SCOPED_TRACE(phc);
    auto parsed = parse_phc(phc);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(verify_password("correct horse", *parsed));
    EXPECT_FALSE(verify_password("correct horsE", *parsed));
  }
  const Argon2Settings four_lanes{Argon2Variant::argon2id, 19, 64, 1, 4, 32};
  EXPECT_EQ(hash_password_phc("correct horse", bytes("saltsaltsaltsalt"), four_lanes).value(), by_tool[0]);
  EXPECT_EQ(g_threads_started.load(), 0);
}

}  // namespace
}  // namespace velmora::platform
