// Tests against the real Secret Service of scripts/with-keyring, each under a service
// name of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace velmora::testing {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("VELMORA_KEYRING_SESSION");
    if (!session || std::string(session) != "ready")
      GTEST_SKIP() << "needs the private keyring session of scripts/with-keyring";
    std::random_device rd;
    service_ = "velmora.test." + std::to_string(rd());
  }
  std::string service_;
};

}  // namespace velmora::testing
