// SQLite as the recorder and the replay use it: the library loaded when a recording is opened
// (so that runs without one load nothing more), and a statement that finalises itself.
#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

struct SqliteApi {
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_close_v2) close_v2 = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;
  decltype(&sqlite3_errstr) errstr = nullptr;
  decltype(&sqlite3_extended_errcode) extended_errcode = nullptr;
  decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_clear_bindings) clear_bindings = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_double) bind_double = nullptr;
  decltype(&sqlite3_bind_null) bind_null = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_column_double) column_double = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_column_type) column_type = nullptr;
  decltype(&sqlite3_last_insert_rowid) last_insert_rowid = nullptr;
  decltype(&sqlite3_get_autocommit) get_autocommit = nullptr;
  decltype(&sqlite3_free) free = nullptr;
};

// The library, loaded on the first call; null with a sentence in `error` when it cannot be.
const SqliteApi* sqlite_api(std::string& error);
// Only once sqlite_api has succeeded.
const SqliteApi& sql();

// One prepared statement, finalised with its owner.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* text);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  // Binds from 1 on; an empty optional binds NULL.
  Statement& bind(int index, int64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_optional(int index, const uint64_t* value);
  Statement& bind_text(int index, const std::string& text);
  // SQLITE_ROW, SQLITE_DONE or an error code; after DONE or an error the statement is reset.
  int step();
  void reset();
  int64_t column(int index) const;
  double column_double(int index) const;
  bool column_null(int index) const;
  std::string column_text(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs statements without results; false with SQLite's sentence in `error`.
bool sql_exec(sqlite3* db, const char* text, std::string& error);
// "SQLite said: ..." for the connection's last error.
std::string sql_error(sqlite3* db);
