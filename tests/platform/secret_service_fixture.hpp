// Tests against the real Secret Service of scripts/with-keyring, each under a service
// name of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// For tests that run in a keyring session of their own: they lock the default
// collection behind the client's back.
inline void lock_default_collection() {
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null"),
            0);
}

inline std::string keyring_helper() {
  return "/usr/bin/python3 " + (std::filesystem::path(__FILE__).parent_path() / "keyring_helper.py").string();
}

inline void unlock_default_collection() { EXPECT_EQ(std::system((keyring_helper() + " unlock").c_str()), 0); }

// Answers the keyring daemon's next prompt with the session's password, as the person
// at the desktop would; from construction until that prompt is over (at most 30 s).
class PasswordPrompter {
 public:
  PasswordPrompter() : pipe_(popen((keyring_helper() + " prompter").c_str(), "r")) {
    char line[16] = {};
    ready_ = pipe_ && std::fgets(line, sizeof line, pipe_) && std::string(line) == "ready\n";
  }
  ~PasswordPrompter() {
    if (pipe_) pclose(pipe_);
  }
  PasswordPrompter(const PasswordPrompter&) = delete;
  PasswordPrompter& operator=(const PasswordPrompter&) = delete;
  bool ready() const { return ready_; }

 private:
  FILE* pipe_;
  bool ready_ = false;
};

}  // namespace velmora::testing
