#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/function.h"
#include "store/connection.h"

namespace zelvane::store {

enum class Intent { Read, Write };

// Whether a connection setting that cannot be applied fails the opening.
enum class Strictness { Lenient, Strict };

// A database in the data directory, as the whole process shares it. Thread-safe.
//
// One reader and one writer are let in at a time. So threads queue on a mutex instead of polling
// SQLite's lock, a reader never waits for a writer, and two connections serve any number of
// sessions. They stay open while they are in use and the path leads to the same file. After a
// quiet spell they are closed, so that the file can be copied, or restored from a copy, beside a
// process that is only waiting for its user.
class DatabaseFile {
 public:
  struct Layout {
    std::string_view file_name;
    std::string_view description;  // For "failed to open ... database".
    // Creates whatever is missing, and writes nothing when nothing is.
    Result<void> (*init_schema)(Database&);
  };

  class Lease;

  // Must never be destroyed once it has been opened.
  explicit DatabaseFile(Layout layout, Duration idle_lifetime = std::chrono::seconds(10))
      : layout_(layout), idle_lifetime_(idle_lifetime) {}

  // Waits for this caller's turn. Cancellation is not heeded, as what was done before it must still
  // be stored; instead all waiting for other processes ends five seconds after this call.
  Result<Lease> open(Intent intent, Strictness strictness, const Context& context);

  // Closing folds the write-ahead log into the file, so that the file alone holds everything.
  void close_idle_connections();

 private:
  using ConnectionPtr = std::unique_ptr<Connection>;

  ConnectionPtr take_idle(const fs::path& path);
  Result<ConnectionPtr> connect(const fs::path& path, Strictness strictness,
                                const Context& context) const;
  void give_back(ConnectionPtr connection);
  void close_when_quiet();

  const Layout layout_;
  const Duration idle_lifetime_;
  std::mutex read_turn_;
  std::mutex write_turn_;

  std::mutex mutex_;
  std::vector<ConnectionPtr> idle_;  // Guarded by mutex_.
  Instant last_use_;                 // Guarded by mutex_.
  bool closer_running_ = false;      // Guarded by mutex_.
};

// A turn with a connection. A thread holds one lease of a file at a time.
class DatabaseFile::Lease {
 public:
  Lease(Lease&&) = default;
  ~Lease() {
    if (connection_) file_.give_back(std::move(connection_));
  }

  Database& operator*() const { return connection_->database(); }
  Database* operator->() const { return &connection_->database(); }

 private:
  friend DatabaseFile;

  Lease(DatabaseFile& file, std::unique_lock<std::mutex> turn, ConnectionPtr connection)
      : file_(file), turn_(std::move(turn)), connection_(std::move(connection)) {}

  DatabaseFile& file_;
  std::unique_lock<std::mutex> turn_;
  ConnectionPtr connection_;
};

// The process's one DatabaseFile of a layout. It is never destroyed, since a turn may still be
// using it while the process exits.
template <const DatabaseFile::Layout& LAYOUT>
DatabaseFile& shared_file() {
  static auto& file = *new DatabaseFile(LAYOUT);
  static const ScopeExit at_exit([] { file.close_idle_connections(); });
  return file;
}

}  // namespace zelvane::store
