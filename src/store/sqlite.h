#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/files.h"

struct sqlite3;
struct sqlite3_stmt;

// A thin layer over SQLite. Errors carry SQLite's own text, and the kind Busy for a locked file.
namespace zelvane::store {

// A value for a statement's "?N". It refers to text without copying it.
class Parameter {
 public:
  Parameter(std::integral auto integer) : value_(static_cast<std::int64_t>(integer)) {}
  Parameter(double real) : value_(real) {}
  Parameter(std::string_view text) : value_(text) {}
  Parameter(const std::string& text) : value_(text) {}
  template <class T>
  Parameter(const std::optional<T>& value) {
    if (value) *this = Parameter(*value);
  }

  int bind(sqlite3_stmt* statement, int number) const;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string_view> value_;
};

using Parameters = std::initializer_list<Parameter>;

// The row that a statement stands on, read from left to right.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  // Fills each target from the next column. A column of another type fails, and so does NULL
  // unless its target is optional. Integers are narrowed to their low bits.
  template <class... Targets>
  Result<void> read(Targets&... targets) {
    ((read_column(targets), ++column_), ...);
    if (problem_) return fail(*problem_);
    return {};
  }

 private:
  void read_column(std::string& target);
  template <std::integral T>
  void read_column(T& target) {
    target = static_cast<T>(integer());
  }
  template <class T>
  void read_column(std::optional<T>& target) {
    if (!is_null()) read_column(target.emplace());
  }

  std::int64_t integer();
  bool is_null() const;
  bool expect_type(int type);

  sqlite3_stmt* statement_;
  int column_ = 0;
  std::optional<Error> problem_;
};

template <class T>
using RowReader = Result<T> (*)(Row);

template <class T>
Result<T> first_column(Row row) {
  T value{};
  TRY(row.read(value));
  return value;
}

// A connection that prepares each statement once. One thread at a time may use it.
class Database {
 public:
  // Creates the file when it is missing.
  static Result<std::unique_ptr<Database>> open(const fs::path& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Of the file, with links resolved.
  std::string real_path() const;

  // Until `context` ends, a statement that meets another connection's lock waits for it.
  void wait_for_locks(std::optional<Context> context) { patience_ = std::move(context); }
  // Sleeps briefly before another try at a lock; false when the time for that is up.
  bool pause() const;

  // Runs statements that are needed only once, such as a schema's.
  Result<void> run_script(const std::string& sql);
  // Returns the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, Parameters parameters = {});

  template <class T>
  Result<std::vector<T>> query(RowReader<T> read, std::string_view sql, Parameters parameters) {
    TRY(const auto statement, start(sql, parameters));
    std::vector<T> rows;
    for (;;) {
      TRY(const bool found, step(statement));
      if (!found) return rows;
      TRY(T row, read(Row(statement.get())));
      rows.push_back(std::move(row));
    }
  }

  // For a statement that yields at most one row.
  template <class T>
  Result<std::optional<T>> find(RowReader<T> read, std::string_view sql, Parameters parameters) {
    TRY(auto rows, query(read, sql, parameters));
    return rows.empty() ? std::optional<T>() : std::optional<T>(std::move(rows.front()));
  }

  // Runs `body`, which returns a Result, on one state of the file. Should it go on to write, that
  // can fail as Busy without any waiting.
  template <class Body>
  auto read_transaction(Body body) {
    return transaction("BEGIN DEFERRED", body);
  }

  // Runs `body` with the write lock, and keeps its changes only if it succeeds.
  template <class Body>
  auto write_transaction(Body body) {
    return transaction("BEGIN IMMEDIATE", body);
  }

  // Whether any statement has failed so far.
  bool has_failed() const { return has_failed_; }

 private:
  using Handle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
  using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

  // Ends the open transaction, if there is one, when the scope is left.
  struct Rollback {
    Database& database;
    ~Rollback();
  };

  explicit Database(Handle handle) : handle_(std::move(handle)) {}

  template <class Body>
  std::invoke_result_t<Body> transaction(std::string_view begin, Body& body) {
    TRY(execute(begin));
    const Rollback unless_committed{*this};
    auto result = body();
    if (result) TRY(execute("COMMIT"));
    return result;
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql);
  // The statement with its parameters bound. Dropping it makes it ready for its next use.
  Result<Statement> start(std::string_view sql, Parameters parameters);
  // False after the last row.
  Result<bool> step(const Statement& statement);
  Failure last_failure();

  std::optional<Context> patience_;
  Handle handle_;
  std::map<std::string, Statement, std::less<>> statements_;  // Must go before `handle_` does.
  bool has_failed_ = false;
};

}  // namespace zelvane::store
