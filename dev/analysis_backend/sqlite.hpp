#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace parlevo::dev::sqlite {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open database file.
class Database {
 public:
  explicit Database(const std::filesystem::path& path);

  // Runs one fixed statement that returns no rows (schema, pragmas).
  void execute(std::string_view sql);
  sqlite3* handle() const { return db_.get(); }
  std::int64_t last_insert_rowid() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// A prepared statement. Values only ever enter through bind(), never through the SQL text.
class Statement {
 public:
  Statement(const Database& db, std::string_view sql);

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);

  // Advances to the next row; false when there is none (the statement is done).
  bool step();
  std::int64_t column_int64(int index) const;
  std::string column_text(int index) const;

  // Makes the statement ready for a new run with new bindings.
  void reset();

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace parlevo::dev::sqlite
