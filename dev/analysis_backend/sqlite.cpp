/*
 * Thin RAII wrappers over the SQLite C API. Database owns the connection and closes it on
 * destruction; Statement owns one prepared statement on that connection. Every failed call throws
 * Error carrying SQLite's message for the connection. A Statement keeps the raw connection
 * pointer, so its Database must outlive it.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

namespace parlevo::dev::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  // A null handle means SQLite could not even allocate a connection, so there is no message to
  // fetch.
  throw Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

void Database::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Database::Database(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int status =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);  // owned even when opening failed, as SQLite requires
  if (status != SQLITE_OK) {
    fail(raw, "cannot open " + path.string());
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
}

// Steps until done and discards any rows. Only the first SQL statement in the text is prepared,
// because the tail pointer is not used.
void Database::execute(std::string_view sql) {
  Statement statement(*this, sql);
  while (statement.step()) {
  }
}

std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Statement::Statement(const Database& db, std::string_view sql) : db_(db.handle()) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    fail(db_, "cannot prepare statement");
  }
  statement_.reset(raw);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) {
    fail(db_, "cannot bind value");
  }
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
Statement& Statement::bind(int index, std::string_view value) {
  if (sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    fail(db_, "cannot bind value");
  }
  return *this;
}

bool Statement::step() {
  const int status = sqlite3_step(statement_.get());
  if (status == SQLITE_ROW) {
    return true;
  }
  if (status == SQLITE_DONE) {
    return false;
  }
  // fail never returns, so no return statement is needed after it.
  fail(db_, "statement failed");
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(statement_.get(), index);
}

std::string Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
  const int bytes = sqlite3_column_bytes(statement_.get(), index);
  // A NULL column yields an empty string.
  return text != nullptr ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  // Clears the bindings as well, so a parameter left unbound on the next run is NULL rather than
  // its old value.
  sqlite3_clear_bindings(statement_.get());
}

}  // namespace parlevo::dev::sqlite
