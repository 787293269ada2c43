// Thin RAII wrappers over the SQLite C library. Statements are prepared for one call
// and finalised when the Statement goes out of scope. Errors carry SQLite's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::platform {

class Statement;

// A blob column's bytes; a view like a text column's.
using Blob = std::span<const std::uint8_t>;

// An argument deduced as `P` for a forwarding reference is a temporary that owns the
// bytes a binding would point at (a std::string or std::vector, not a view), so those
// bytes are gone at the end of the full expression.
template <class P>
concept OwningTemporary = !std::is_lvalue_reference_v<P> && std::ranges::range<P> && !std::ranges::borrowed_range<P>;

class Database {
 public:
  // Opens (creating when missing) the file at `path` with READWRITE, CREATE, URI,
  // NOMUTEX and EXRESCODE, and a busy timeout of 5000 ms. A file that cannot be
  // opened fails with SQLite's message, ": " and the path.
  // The connection has no mutex of its own: the caller serialises every use.
  static Result<Database> open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Prepares, steps to the end (ignoring rows) and finalises one statement.
  Result<void> exec(std::string_view sql);

  // Prepares `sql` and binds `params` to ?1, ?2, ... in order (see Statement::bind_all).
  // Texts and blobs are bound without a copy: they must outlive the statement, so a
  // temporary string or vector does not compile.
  template <class... Params>
    requires(!OwningTemporary<Params> && ...)
  Result<Statement> prepare(std::string_view sql, Params&&... params) const;

  // A write: prepares, binds `params` in order, steps once and finalises.
  template <class... Params>
  Result<void> run(std::string_view sql, const Params&... params) const;

  // A query for one value: column 0 of the first row as T, which must own its value
  // (the statement is gone on return); none when there is no row.
  template <class T, class... Params>
  Result<std::optional<T>> query_value(std::string_view sql, const Params&... params) const;

  // True while an explicit transaction is open (autocommit off).
  bool in_transaction() const;

  // SQLite's message for the connection's most recent failure.
  std::string last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  static Result<Statement> prepare(const Database& db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Bound values must outlive the statement's steps.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // Binds each value to the next parameter, from ?1 on, stopping at the first failure.
  // A text (string_view) binds as text, Blob as a blob, int64 as an integer, an
  // optional int64 as an integer or NULL.
  template <class... Params>
  Result<void> bind_all(const Params&... params) {
    [[maybe_unused]] int index = 0;
    Result<void> bound;
    (void)((bound = bind_value(++index, params)) && ...);
    return bound;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();

  // Steps, and reads the row that is ready (see read) or none when the statement is done.
  template <class Row>
  Result<std::optional<Row>> next() {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Row>{};
    return read<Row>();
  }

  // Reads the current row. A Row with a member columns() returning std::tie of its
  // fields gets columns 0, 1, ... in that order, each read by its field's type (as the
  // column_* calls below); any other Row is the type of column 0.
  template <class Row>
  Result<Row> read() const {
    Row row{};
    Result<void> done;
    if constexpr (requires { row.columns(); }) {
      done = std::apply([this](auto&... fields) { return this->read_columns(fields...); }, row.columns());
    } else {
      done = read_columns(row);
    }
    if (!done) return std::unexpected(done.error());
    return row;
  }

  // Typed column reads of the current row; a value of another storage class fails, and
  // so does a text that is not UTF-8. Views stay valid until the next step or the
  // statement's end.
  Result<std::string_view> column_text(int index) const;
  Result<std::span<const std::uint8_t>> column_blob(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);
  Result<void> bind_value(int index, std::string_view text) { return bind_text(index, text); }
  Result<void> bind_value(int index, Blob bytes) { return bind_blob(index, bytes); }
  Result<void> bind_value(int index, std::int64_t value) { return bind_int64(index, value); }
  Result<void> bind_value(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
  }
  Result<void> read_column(int index, std::string_view& out) const;
  Result<void> read_column(int index, Blob& out) const;
  Result<void> read_column(int index, std::int64_t& out) const;
  Result<void> read_column(int index, std::optional<std::int64_t>& out) const;
  template <class... Fields>
  Result<void> read_columns(Fields&... fields) const {
    [[maybe_unused]] int index = 0;
    Result<void> done;
    (void)((done = read_column(index++, fields)) && ...);
    return done;
  }
  Error type_error(int index, int actual) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class... Params>
  requires(!OwningTemporary<Params> && ...)
Result<Statement> Database::prepare(std::string_view sql, Params&&... params) const {
  auto st = Statement::prepare(*this, sql);
  if (!st) return st;
  if (auto bound = st->bind_all(params...); !bound) return std::unexpected(bound.error());
  return st;
}

template <class... Params>
Result<void> Database::run(std::string_view sql, const Params&... params) const {
  auto st = prepare(sql, params...);
  if (!st) return std::unexpected(st.error());
  if (auto row = st->step(); !row) return std::unexpected(row.error());
  return {};
}

template <class T, class... Params>
Result<std::optional<T>> Database::query_value(std::string_view sql, const Params&... params) const {
  auto st = prepare(sql, params...);
  if (!st) return std::unexpected(st.error());
  return st->template next<T>();
}

}  // namespace velmora::platform
