// desktop_cache_put and desktop_cache_get through the command handler, from the JSON
// text of the page's body to the JSON text of the answer, against the same store
// operation called directly in the same run. The JSON reading and writing alone are
// printed too, to show what of the difference they account for.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/ratio_main.hpp"
#include "desktop_store/command_handler.hpp"
#include "desktop_store/desktop_store.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/json.hpp"

namespace {

namespace json = velmora::platform::json;
using velmora::bench::warm_up;
using velmora::framework::AnswerChannel;
using velmora::framework::CommandCall;
using velmora::framework::ManagedState;
using velmora::store::DesktopStore;

const std::string kNs = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

// Payload kinds (the benchmark's second argument): 0 plain text, whose JSON string has
// no escapes; 1 JSON text, as a planner page stores its own records, which escapes a
// quotation mark every few bytes and so runs the reader's and writer's slow paths.
std::string payload_of(std::size_t n, std::int64_t kind) {
  static const std::string kPlain = "Plan de week: boodschappen, sporten, lezen en de tuin. ";
  static const std::string kRecord =
      R"({"id":"task-000123","title":"Plan de week \u00e9","done":false,"order":17,"tags":["werk","thuis"]},)";
  const std::string& unit = kind == 0 ? kPlain : kRecord;
  std::string out;
  out.reserve(n + unit.size());
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

class Fixture {
 public:
  Fixture() {
    std::string dir = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    dir_ = dir;
    auto opened = DesktopStore::open(dir_, credentials_, clock_);
    if (!opened) std::abort();
    state_.manage(std::move(*opened));
    store_ = state_.try_get<DesktopStore>();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  DesktopStore& store() { return *store_; }

  void prepare_get(const std::string& payload) {
    if (!store_->cache_put(kNs, "bench", payload, std::nullopt)) std::abort();
  }

  // The bridge's part: parse the body text into a call; then the handler answers it.
  std::string call(const char* name, std::string_view body_text) {
    auto body = json::parse(body_text);
    if (!body) std::abort();
    std::string answer;
    bool ok = false;
    CommandCall c;
    c.name = name;
    c.body = std::move(*body);
    c.answer = AnswerChannel([&](bool good, std::string text) {
      ok = good;
      answer = std::move(text);
    });
    velmora::store::desktop_command_handler(state_, c);
    if (!ok) std::abort();
    return answer;
  }

 private:
  std::filesystem::path dir_;
  velmora::platform::MemoryCredentialStore credentials_;
  velmora::platform::FixedClock clock_;
  ManagedState state_;
  DesktopStore* store_ = nullptr;
};

std::string put_body(const std::string& payload) {
  std::string body = R"({"namespace":")" + kNs + R"(","cacheKey":"bench","payload":)";
  json::write_string(body, payload);
  return body + R"(,"expiresAt":null})";
}

const std::string kGetBody = R"({"namespace":")" + kNs + R"(","cacheKey":"bench"})";

void handler_put(benchmark::State& state) {
  Fixture fixture;  // a fresh store: every case starts from the same database
  const std::string body = put_body(payload_of(state.range(0), state.range(1)));
  warm_up([&] { fixture.call("desktop_cache_put", body); });
  for (auto _ : state) benchmark::DoNotOptimize(fixture.call("desktop_cache_put", body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void store_put(benchmark::State& state) {
  Fixture fixture;  // a fresh store: every case starts from the same database
  const std::string payload = payload_of(state.range(0), state.range(1));
  warm_up([&] { (void)fixture.store().cache_put(kNs, "bench", payload, std::nullopt); });
  for (auto _ : state) {
    auto r = fixture.store().cache_put(kNs, "bench", payload, std::nullopt);
    if (!r) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void handler_get(benchmark::State& state) {
  Fixture fixture;  // a fresh store: every case starts from the same database
  fixture.prepare_get(payload_of(state.range(0), state.range(1)));
  warm_up([&] { fixture.call("desktop_cache_get", kGetBody); });
  for (auto _ : state) benchmark::DoNotOptimize(fixture.call("desktop_cache_get", kGetBody));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void store_get(benchmark::State& state) {
  Fixture fixture;  // a fresh store: every case starts from the same database
  fixture.prepare_get(payload_of(state.range(0), state.range(1)));
  warm_up([&] { (void)fixture.store().cache_get(kNs, "bench"); });
  for (auto _ : state) {
    auto r = fixture.store().cache_get(kNs, "bench");
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize((*r)->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The JSON work alone: reading a put's body, and writing a get's answer.
void json_read_put_body(benchmark::State& state) {
  const std::string body = put_body(payload_of(state.range(0), state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void json_write_cache_item(benchmark::State& state) {
  velmora::store::CacheItem item{payload_of(state.range(0), state.range(1)), 1'700'000'000, std::nullopt};
  for (auto _ : state) {
    std::string out;
    out.reserve(item.payload.size() + 80);
    velmora::store::append_json(out, item);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int kSmall = 1024;
constexpr int kLarge = 8 * 1024 * 1024;

void cases(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{kSmall, kLarge}, {0, 1}})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(store_put)->Apply(cases);
BENCHMARK(handler_put)->Apply(cases);
BENCHMARK(store_get)->Apply(cases);
BENCHMARK(handler_get)->Apply(cases);
BENCHMARK(json_read_put_body)->Apply(cases);
BENCHMARK(json_write_cache_item)->Apply(cases);

const int registered = [] {
  for (const char* op : {"put", "get"}) {
    for (int kind : {0, 1}) {
      for (auto [size, target] : {std::pair{kSmall, 1.10}, std::pair{kLarge, 1.15}}) {
        std::string args = "/" + std::to_string(size) + "/" + std::to_string(kind);
        velmora::bench::pair(std::string("handler_") + op + args, std::string("store_") + op + args, target);
      }
    }
  }
  for (int kind : {0, 1}) {
    for (int size : {kSmall, kLarge}) {
      std::string args = "/" + std::to_string(size) + "/" + std::to_string(kind);
      // Reading the body of an 8 MiB JSON-record put: at least 2 GB/s.
      if (size == kLarge && kind == 1) velmora::bench::rate("json_read_put_body" + args, 2e9);
      else velmora::bench::show("json_read_put_body" + args);
      velmora::bench::show("json_write_cache_item" + args);
    }
  }
  return 0;
}();

}  // namespace

VELMORA_BENCH_MAIN()
