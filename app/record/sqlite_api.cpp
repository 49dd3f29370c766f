#include "record/sqlite_api.h"

#include "runtime_library.h"

namespace {

struct SqliteLibrary {
  SqliteApi api;
  std::string error;  // why it could not be loaded; empty when it was
};

// Loaded rather than linked: most runs record nothing, and each start of the program (--once
// from cron, the window) would otherwise pay for loading and binding it.
const SqliteLibrary& library() {
  static const SqliteLibrary loaded = [] {
    SqliteLibrary out;
    RuntimeLibrary library("libsqlite3.so.0", "the SQLite library ");
    auto find = [&](auto& function, const char* name) { library.find(function, name); };
    SqliteApi& a = out.api;
    find(a.open_v2, "sqlite3_open_v2");
    find(a.close_v2, "sqlite3_close_v2");
    find(a.exec, "sqlite3_exec");
    find(a.errmsg, "sqlite3_errmsg");
    find(a.errstr, "sqlite3_errstr");
    find(a.extended_errcode, "sqlite3_extended_errcode");
    find(a.busy_timeout, "sqlite3_busy_timeout");
    find(a.prepare_v2, "sqlite3_prepare_v2");
    find(a.step, "sqlite3_step");
    find(a.reset, "sqlite3_reset");
    find(a.finalize, "sqlite3_finalize");
    find(a.clear_bindings, "sqlite3_clear_bindings");
    find(a.bind_int64, "sqlite3_bind_int64");
    find(a.bind_double, "sqlite3_bind_double");
    find(a.bind_null, "sqlite3_bind_null");
    find(a.bind_text, "sqlite3_bind_text");
    find(a.column_int64, "sqlite3_column_int64");
    find(a.column_double, "sqlite3_column_double");
    find(a.column_text, "sqlite3_column_text");
    find(a.column_bytes, "sqlite3_column_bytes");
    find(a.column_type, "sqlite3_column_type");
    find(a.last_insert_rowid, "sqlite3_last_insert_rowid");
    find(a.get_autocommit, "sqlite3_get_autocommit");
    find(a.free, "sqlite3_free");
    out.error = library.error();
    return out;
  }();
  return loaded;
}

}  // namespace

const SqliteApi* sqlite_api(std::string& error) {
  if (!library().error.empty()) {
    error = library().error;
    return nullptr;
  }
  return &library().api;
}

const SqliteApi& sql() { return library().api; }

Statement::Statement(sqlite3* db, const char* text) {
  if (sql().prepare_v2(db, text, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sql().finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sql().finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sql().bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  sql().bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_optional(int index, const uint64_t* value) {
  if (value)
    sql().bind_int64(stmt_, index, int64_t(*value));
  else
    sql().bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind_text(int index, const std::string& text) {
  sql().bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() {
  const int rc = sql().step(stmt_);
  if (rc != SQLITE_ROW) sql().reset(stmt_);
  return rc;
}

void Statement::reset() { sql().reset(stmt_); }

int64_t Statement::column(int index) const { return sql().column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sql().column_double(stmt_, index); }

bool Statement::column_null(int index) const {
  return sql().column_type(stmt_, index) == SQLITE_NULL;
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sql().column_text(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            size_t(sql().column_bytes(stmt_, index)))
              : std::string();
}

bool sql_exec(sqlite3* db, const char* text, std::string& error) {
  char* message = nullptr;
  if (sql().exec(db, text, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = std::string("SQLite said: ") + (message ? message : sql().errmsg(db));
  if (message) sql().free(message);
  return false;
}

std::string sql_error(sqlite3* db) { return std::string("SQLite said: ") + sql().errmsg(db); }
