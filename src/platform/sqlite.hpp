// Thin RAII wrappers over the SQLite C library. Statements are prepared for one call
// and finalised when the Statement goes out of scope. Errors carry SQLite's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::platform {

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

  // true: a row is ready; false: the statement is done.
  Result<bool> step();

  // Typed column reads of the current row; a value of another storage class fails.
  // Views stay valid until the next step or the statement's end.
  Result<std::string_view> column_text(int index) const;
  Result<std::span<const std::uint8_t>> column_blob(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);
  Error type_error(int index, int actual) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace velmora::platform
