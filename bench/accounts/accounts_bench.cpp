// offline_configure and a successful offline_unlock beside a floor measured in the same
// run: one bare libargon2 Argon2id hash at the offline-password settings. Everything
// the store adds (salt, PHC string, credential entry, seal, SQLite, lock-out table,
// bootstrap read) shows as the ratio's distance from 1. The store's file goes to the
// temporary directory (TMPDIR): on a disk, configure also pays SQLite's commit sync,
// which a tmpfs leaves out.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ratio_main.hpp"
#include "desktop_store/accounts.hpp"
#include "desktop_store/desktop_store.hpp"
#include "platform/credential_store.hpp"
#include "platform/password_hash.hpp"

namespace velmora::bench {
namespace {

using store::DesktopStore;

const std::string kNs = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
constexpr std::string_view kPassword = "correct horse battery staple";

std::filesystem::path fresh_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-accounts-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

struct StoreSetup {
  std::filesystem::path dir = fresh_dir();
  platform::MemoryCredentialStore credentials;
  std::unique_ptr<DesktopStore> store;
  StoreSetup() {
    auto opened = DesktopStore::open(dir, credentials);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::move(*opened);
  }
  ~StoreSetup() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_Argon2idFloor(benchmark::State& state) {
  const auto& s = platform::kOfflinePasswordSettings;
  std::array<std::uint8_t, platform::kOfflinePasswordSaltBytes> salt{};
  salt.fill(0x5a);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    int rc = argon2id_hash_raw(s.t_cost, s.m_cost, s.lanes, kPassword.data(), kPassword.size(), salt.data(),
                               salt.size(), out.data(), out.size());
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

void BM_OfflineConfigure(benchmark::State& state) {
  StoreSetup setup;
  for (auto _ : state) {
    auto r = setup.store->offline_configure(kNs, "Planner", kPassword);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

void BM_OfflineUnlock(benchmark::State& state) {
  StoreSetup setup;
  if (!setup.store->offline_configure(kNs, "Planner", kPassword) ||
      !setup.store->cache_put(kNs, store::BOOTSTRAP_CACHE_KEY, std::string(4096, 'b'), std::nullopt)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto r = setup.store->offline_unlock(kNs, kPassword);
    if (!r || !*r) state.SkipWithError(r ? "no bootstrap item" : r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Argon2idFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineConfigure)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OfflineUnlock)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr const char* kFloor = "BM_Argon2idFloor/real_time";
const int kPairs = pair("BM_OfflineConfigure/real_time", kFloor, 1.05) + pair("BM_OfflineUnlock/real_time", kFloor, 1.05);

}  // namespace
}  // namespace velmora::bench

VELMORA_BENCH_MAIN()
