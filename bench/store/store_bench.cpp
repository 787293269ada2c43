// The cache and outbox operations beside a floor measured in the same run: the same
// SQL statements sent straight through SQLite (prepared per call, as the store does)
// on a file with the same settings (one connection that checkpoints its own log, every
// commit synced), plus the bare AES-256-GCM work, without the store around them. Writes
// wait for the disk's sync unless TMPDIR is a tmpfs (/dev/shm).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ratio_main.hpp"
#include "desktop_store/desktop_store.hpp"
#include "desktop_store/scope.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"
#include "platform/sqlite.hpp"

namespace velmora::bench {
namespace {

using store::DesktopStore;

// The namespace as the store receives it. The floor instead binds its scope_hash (see
// FloorSetup::scope).
const std::string kNs = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = 8 * 1024 * 1024;
// The number of outbox rows both listing cases seed. It equals kDue's limit of 100, so one listing
// returns them all.
constexpr int kDueRows = 100;

constexpr const char* kRead =
    "select nonce,ciphertext,updated_at,expires_at from cache_items where namespace=?1 and cache_key=?2";
// The floor runs this count before each upsert and discards the result, so its put issues the same
// pair of statements.
constexpr const char* kCount = "select count(*) from cache_items where namespace=?1";
// On a repeated (namespace, cache_key) the row is overwritten in place. Every timed put after the
// first therefore replaces one row instead of growing the table.
constexpr const char* kUpsert =
    "insert into cache_items(namespace,cache_key,nonce,ciphertext,updated_at,expires_at) "
    "values(?1,?2,?3,?4,?5,?6) on conflict(namespace,cache_key) do update set nonce=excluded.nonce,"
    "ciphertext=excluded.ciphertext,updated_at=excluded.updated_at,expires_at=excluded.expires_at";
// Rows whose next_attempt_at is at or before the bound time, oldest created_at first, at most 100.
constexpr const char* kDue =
    "select action_id,mutation_type,nonce,ciphertext,attempts,created_at from mutation_outbox where namespace=?1 "
    "and next_attempt_at<=?2 order by created_at limit 100";

// mkdtemp rewrites the trailing XXXXXX in place, which is why the mutable pattern.data() is
// passed. A failure throws.
std::filesystem::path fresh_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string payload_of(std::size_t size) { return std::string(size, 'p'); }

// glibc hands the top of its heap back to the system whenever more than 128 KiB lies
// free there, until the first large block has been freed; from then on it keeps it.
// A listing returns about 100 KiB, so on a fresh heap every call would pay for the
// kernel's page faults and TLB flushes instead of for its own work. The application
// leaves that state with its first large payload, and the full run with its first
// 8 MiB case; settling it here keeps each case's figure independent of the filter.
void settle_heap() {
  // 16u << 20 is 16 MiB, larger than the 8 MiB payload, so freeing it moves the allocator into the
  // state described above.
  void* block = std::malloc(16u << 20);
  benchmark::DoNotOptimize(block);
  std::free(block);
}

// Throws with SQLite's message whenever a call returns anything other than the expected code, e.g.
// a step that should yield SQLITE_ROW but yields SQLITE_DONE.
void check(int rc, int want, sqlite3* db) {
  if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

// One store in its own directory, with an in-memory credential store.
struct StoreSetup {
  // Members initialise before the constructor body runs. The directory therefore exists before
  // settle_heap and open are called.
  std::filesystem::path dir = fresh_dir("velmora-bench-store");
  platform::MemoryCredentialStore credentials;
  std::unique_ptr<DesktopStore> store;
  StoreSetup() {
    settle_heap();
    auto opened = DesktopStore::open(dir, credentials);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::move(*opened);
  }
  ~StoreSetup() {
    // The store is closed before its directory is removed, so its database files are no longer
    // open when they are deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// A raw connection with the store's settings and schema, on a file of its own.
struct FloorSetup {
  std::filesystem::path dir = fresh_dir("velmora-bench-floor");
  // Declaration order is initialisation order: dir must come before connection, which opens a file
  // inside it, and connection before db, which reads its handle.
  std::optional<platform::Database> connection = open_floor(dir);
  sqlite3* db = connection->handle();
  store::PayloadKey key{};
  std::string scope = store::scope_hash(kNs);

  FloorSetup() {
    settle_heap();
    // The floor's key is random and unrelated to the store's key. That is enough, because the
    // floor only opens rows it sealed itself.
    platform::random_bytes(key);
  }
  ~FloorSetup() {
    connection.reset();
    std::filesystem::remove_all(dir);
  }

  // Lets the store create the file and schema, then takes it over with the flags and
  // busy timeout of the store's own connection.
  static platform::Database open_floor(const std::filesystem::path& dir) {
    // A throwaway credential store: the store is opened only so that it creates the file and
    // schema.
    platform::MemoryCredentialStore credentials;
    { auto opened = DesktopStore::open(dir, credentials); }
    auto db = platform::Database::open((dir / store::DATABASE_FILE_NAME).string());
    if (!db) throw std::runtime_error(db.error().message);
    check(sqlite3_exec(db->handle(), "pragma journal_mode = wal", nullptr, nullptr, nullptr), SQLITE_OK, db->handle());
    check(sqlite3_exec(db->handle(), "pragma foreign_keys = on", nullptr, nullptr, nullptr), SQLITE_OK, db->handle());
    return std::move(*db);
  }

  // Each call prepares a new statement that the caller must finalize, so the floor pays the same
  // per-call preparation.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK, db);
    return st;
  }

  // One put: a fresh random nonce, the payload sealed into a reused buffer with room for the
  // 16-byte tag (1024 becomes 1040), then the count and the upsert.
  [[gnu::noinline]] void put(std::string_view aad, std::string_view payload, std::vector<std::uint8_t>& sealed, std::int64_t now) {
    std::array<std::uint8_t, 12> nonce{};
    platform::random_bytes(nonce);
    sealed.resize(payload.size() + 16);
    platform::aes256gcm_seal(key, nonce, {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()},
                             {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, sealed.data());
    sqlite3_stmt* count = prepare(kCount);
    sqlite3_bind_text(count, 1, scope.data(), static_cast<int>(scope.size()), SQLITE_STATIC);
    check(sqlite3_step(count), SQLITE_ROW, db);
    // The count is read only so that its work cannot be discarded.
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    sqlite3_stmt* upsert = prepare(kUpsert);
    sqlite3_bind_text(upsert, 1, scope.data(), static_cast<int>(scope.size()), SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, "item", 4, SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 3, nonce.data(), 12, SQLITE_STATIC);
    // The 64-bit length variant, given the sealed buffer's size_t length.
    sqlite3_bind_blob64(upsert, 4, sealed.data(), sealed.size(), SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 5, now);
    // A null expires_at, matching cache_put called with std::nullopt.
    sqlite3_bind_null(upsert, 6);
    check(sqlite3_step(upsert), SQLITE_DONE, db);
    sqlite3_finalize(upsert);
  }
};

// Built once per case from the namespace and key, so the floor's seal and later open agree on the
// associated data.
std::string cache_aad() { return store::cache_aad(kNs, "item"); }

void BM_cache_put(benchmark::State& state) {
  StoreSetup s;
  const std::string payload = payload_of(static_cast<std::size_t>(state.range(0)));
  warm_up([&] { (void)s.store->cache_put(kNs, "item", payload, std::nullopt); });
  for (auto _ : state) {
    auto done = s.store->cache_put(kNs, "item", payload, std::nullopt);
    // A failed put marks the case as errored instead of throwing out of the timed loop.
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_cache_put_floor(benchmark::State& state) {
  FloorSetup f;
  const std::string payload = payload_of(static_cast<std::size_t>(state.range(0)));
  const std::string aad = cache_aad();
  std::vector<std::uint8_t> sealed;
  warm_up([&] { f.put(aad, payload, sealed, platform::now_secs()); });
  for (auto _ : state) f.put(aad, payload, sealed, platform::now_secs());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_cache_get(benchmark::State& state) {
  StoreSetup s;
  // One item is written before timing; every iteration reads that same row.
  if (!s.store->cache_put(kNs, "item", payload_of(static_cast<std::size_t>(state.range(0))), std::nullopt))
    throw std::runtime_error("put failed");
  warm_up([&] { (void)s.store->cache_get(kNs, "item"); });
  for (auto _ : state) {
    auto item = s.store->cache_get(kNs, "item");
    // The outer check fails on an error; the inner one fails when no row was found.
    if (!item || !item->has_value()) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The read straight through SQLite, opened into one reused buffer.
[[gnu::noinline]] bool read_item(FloorSetup& f, std::string_view aad, std::vector<std::uint8_t>& plain) {
  // A missing row makes check throw. The function returns false only when the tag does not verify.
  sqlite3_stmt* st = f.prepare(kRead);
  sqlite3_bind_text(st, 1, f.scope.data(), static_cast<int>(f.scope.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "item", 4, SQLITE_STATIC);
  check(sqlite3_step(st), SQLITE_ROW, f.db);
  const auto* nonce = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
  const auto* ct = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
  // The column holds ciphertext plus the 16-byte tag, so the plaintext is size - 16: 1040 bytes
  // become 1024.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
  // updated_at and expires_at are read and dropped, so the floor fetches the same columns the
  // store does.
  benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
  benchmark::DoNotOptimize(sqlite3_column_type(st, 3));
  plain.resize(size - 16);
  auto status = platform::aes256gcm_open(f.key, {nonce, 12},
                                         {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()}, {ct, size},
                                         plain.data());
  // Finalize comes only after the open, because the column pointers read above stay valid only
  // until the statement is finalized.
  sqlite3_finalize(st);
  return status == platform::GcmStatus::ok;
}

void BM_cache_get_floor(benchmark::State& state) {
  FloorSetup f;
  const std::string aad = cache_aad();
  std::vector<std::uint8_t> sealed;
  // Sealed with the floor's key and the same associated data, so read_item's open succeeds.
  f.put(aad, payload_of(static_cast<std::size_t>(state.range(0))), sealed, platform::now_secs());
  std::vector<std::uint8_t> plain;
  warm_up([&] { (void)read_item(f, aad, plain); });
  for (auto _ : state) {
    if (!read_item(f, aad, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_outbox_pending(benchmark::State& state) {
  StoreSetup s;
  const std::string payload = payload_of(kSmall);
  // Distinct action ids, so all 100 rows are stored and due.
  for (int i = 0; i < kDueRows; ++i) {
    if (!s.store->outbox_enqueue(kNs, "action-" + std::to_string(i), "task.update", payload))
      throw std::runtime_error("enqueue failed");
  }
  warm_up([&] { (void)s.store->outbox_pending(kNs); });
  for (auto _ : state) {
    auto due = s.store->outbox_pending(kNs);
    // A listing with anything other than 100 rows counts as a failure.
    if (!due || due->size() != kDueRows) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(due);
  }
}

// The due list straight through SQLite, each row opened into one reused buffer.
[[gnu::noinline]] int list_due(FloorSetup& f, std::vector<std::uint8_t>& plain) {
  sqlite3_stmt* st = f.prepare(kDue);
  sqlite3_bind_text(st, 1, f.scope.data(), static_cast<int>(f.scope.size()), SQLITE_STATIC);
  // The current time is bound on each call, so every row created at seeding time is due.
  sqlite3_bind_int64(st, 2, platform::now_secs());
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto id_len = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const auto type_len = static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
    const auto* nonce = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 2));
    const auto* ct = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 3));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 3));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 4));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 5));
    // The associated data is rebuilt per row from the namespace, id and type, so each tag is
    // checked against its own row. It also costs one string per row.
    const std::string aad = store::outbox_aad(kNs, {id, id_len}, {type, type_len});
    plain.resize(size - 16);
    auto status = platform::aes256gcm_open(f.key, {nonce, 12},
                                           {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()},
                                           {ct, size}, plain.data());
    // Stops at the first row whose tag fails. The count then falls short of 100, and the caller
    // records an error.
    if (status != platform::GcmStatus::ok) break;
    benchmark::DoNotOptimize(plain.data());
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

void BM_outbox_pending_floor(benchmark::State& state) {
  FloorSetup f;
  const std::string payload = payload_of(kSmall);
  const std::int64_t now = platform::now_secs();
  for (int i = 0; i < kDueRows; ++i) {
    const std::string id = "action-" + std::to_string(i);
    std::array<std::uint8_t, 12> nonce{};
    platform::random_bytes(nonce);
    std::vector<std::uint8_t> sealed(payload.size() + 16);
    const std::string aad = store::outbox_aad(kNs, id, "task.update");
    platform::aes256gcm_seal(f.key, nonce, {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()},
                             {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, sealed.data());
    // insert or ignore would silently skip a repeated action_id; the ids here are all distinct.
    sqlite3_stmt* st = f.prepare(
        "insert or ignore into mutation_outbox(action_id,namespace,mutation_type,nonce,ciphertext,created_at) "
        "values(?1,?2,?3,?4,?5,?6)");
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, f.scope.data(), static_cast<int>(f.scope.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "task.update", -1, SQLITE_STATIC);
    sqlite3_bind_blob(st, 4, nonce.data(), 12, SQLITE_STATIC);
    sqlite3_bind_blob(st, 5, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, now);
    check(sqlite3_step(st), SQLITE_DONE, f.db);
    sqlite3_finalize(st);
  }
  // Pre-sized to 1 KiB. Each resize to size - 16 = 1024 in list_due then needs no new allocation.
  std::vector<std::uint8_t> plain(kSmall);
  warm_up([&] { (void)list_due(f, plain); });
  for (auto _ : state) {
    if (list_due(f, plain) != kDueRows) state.SkipWithError("listing failed");
  }
}

BENCHMARK(BM_cache_put)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cache_put_floor)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cache_get)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cache_get_floor)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);
// No argument, so these names carry no "/size" suffix, hence std::nullopt in the pairing below.
BENCHMARK(BM_outbox_pending)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_outbox_pending_floor)->Unit(benchmark::kMicrosecond);

constexpr double kTarget = 1.15;
const int registered = [] {
  // Builds benchmark names, e.g. op "BM_cache_put", kind "_floor" and size 1024 give
  // "BM_cache_put_floor/1024".
  auto name = [](std::string_view op, std::string_view kind, std::optional<std::size_t> size) {
    std::string out(op);
    out += kind;
    if (size) out.append("/").append(std::to_string(*size));
    return out;
  };
  for (std::string_view op : {"BM_cache_put", "BM_cache_get"}) {
    // Four cache pairs (put and get at each size) plus the one outbox pair below, all held to
    // kTarget.
    for (std::size_t size : {kSmall, kLarge}) pair(name(op, "", size), name(op, "_floor", size), kTarget);
  }
  pair(name("BM_outbox_pending", "", std::nullopt), name("BM_outbox_pending", "_floor", std::nullopt), kTarget);
  return 0;
}();

}  // namespace
}  // namespace velmora::bench

VELMORA_BENCH_MAIN()
