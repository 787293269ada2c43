/*
 * Implements the Database and Statement wrappers. open configures a connection, Statement::prepare
 * compiles SQL against it, binds point at caller memory, step advances, and the column readers
 * check the storage class before reading, so a mismatch becomes an error naming the column. Each
 * object owns one SQLite handle and releases it on destruction or move-assignment; a moved-from
 * object holds null and releases nothing.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "platform/utf8.hpp"

namespace velmora::platform {
namespace {

// NOMUTEX turns off SQLite's per-connection locking, URI accepts file: names, and EXRESCODE makes
// failures carry extended result codes.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;

// Maps a sqlite3_column_type result to the name used in type errors; any other value, SQLITE_NULL
// included, reads as "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// An empty view may carry a null pointer, which SQLite would bind as NULL.
const char kEmpty[1] = {0};

}  // namespace

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that holds the message and must be closed; without a
    // handle only the code's generic text is available.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(message + ": " + path);
  }
  // A statement waits up to five seconds for a lock held by another connection before it reports
  // busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The current connection is closed before the other's is taken over, so assignment never leaks
    // a handle.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  auto stmt = Statement::prepare(*this, sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Rows are stepped past without being read; the loop ends at SQLITE_DONE or at the first error.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// SQLite leaves autocommit mode on BEGIN and returns to it on COMMIT or ROLLBACK.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string Database::last_error() const { return sqlite3_errmsg(db_); }

Result<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored. Passing the length
  // means sql needs no terminating NUL.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // On failure stmt is normally null, and finalising null does nothing.
    sqlite3_finalize(stmt);
    return fail(sqlite3_errmsg(db.handle()));
  }
  return Statement(db.handle(), stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) {
  // The connection's message describes the bind that just failed, such as an index out of range.
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_STATIC tells SQLite not to copy, so these bytes must stay alive through every step.
  const char* data = text.data() ? text.data() : kEmpty;
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  const void* data = bytes.data() ? static_cast<const void*>(bytes.data()) : kEmpty;
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  // Any other code, SQLITE_BUSY after the timeout included, becomes an error carrying the
  // connection's message.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Error Statement::type_error(int index, int actual) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // For example "Invalid column type Integer at index: 2, name: title".
  return Error{std::string("Invalid column type ") + storage_class_name(actual) + " at index: " +
               std::to_string(index) + ", name: " + (name ? name : "?")};
}

Result<std::string_view> Statement::column_text(int index) const {
  // The type is checked first because sqlite3_column_text would otherwise convert a number or blob
  // into text.
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(index, type));
  // The pointer is fetched before the byte count, so the count matches the form the pointer refers
  // to.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int len = sqlite3_column_bytes(stmt_, index);
  // A null pointer for a TEXT column means SQLite could not allocate the text.
  if (!text) return fail(sqlite3_errmsg(db_));
  std::string_view view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
  // SQLite stores whatever bytes another program hands it as text.
  if (!is_valid_utf8(view)) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail("Invalid UTF-8 text at index: " + std::to_string(index) + ", name: " + (name ? name : "?"));
  }
  return view;
}

Result<std::span<const std::uint8_t>> Statement::column_blob(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return std::unexpected(type_error(index, type));
  const void* data = sqlite3_column_blob(stmt_, index);
  int len = sqlite3_column_bytes(stmt_, index);
  // SQLite returns null for a zero-length blob, which becomes an empty span; only null together
  // with a nonzero length counts as a failure.
  if (!data && len > 0) return fail(sqlite3_errmsg(db_));
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(index, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // NULL is an accepted value here and yields an empty optional instead of a type error.
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(index, type));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

namespace {

template <class T>
Result<void> assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

}  // namespace

// These overloads let read_columns choose a column reader from the type of each field.
Result<void> Statement::read_column(int index, std::string_view& out) const { return assign(column_text(index), out); }
Result<void> Statement::read_column(int index, Blob& out) const { return assign(column_blob(index), out); }
Result<void> Statement::read_column(int index, std::int64_t& out) const { return assign(column_int64(index), out); }
Result<void> Statement::read_column(int index, std::optional<std::int64_t>& out) const {
  return assign(column_optional_int64(index), out);
}

}  // namespace velmora::platform
