#pragma once

#include <sys/types.h>

#include <memory>

#include "store/sqlite.h"

namespace zelvane::store {

// An open database that knows which files it holds. They can be deleted or replaced at any time,
// which SQLite does not notice: it would go on saving into files that nobody will ever read again.
// One thread at a time may use it.
class Connection {
 public:
  // `database` was opened at `path` and has been read from, so its write-ahead log exists.
  Connection(std::unique_ptr<Database> database, fs::path path);
  ~Connection();

  Database& database() const { return *database_; }

  // Whether opening `path` now would lead to the files that this connection holds.
  bool is_current(const fs::path& path) const;

 private:
  // A name, and the file that had it when this was made.
  class HeldFile {
   public:
    explicit HeldFile(fs::path path) : path_(std::move(path)), identity_(identify()) {}

    const fs::path& path() const { return path_; }
    bool in_place() const { return identify() == identity_; }

   private:
    std::pair<dev_t, ino_t> identify() const;

    fs::path path_;
    std::pair<dev_t, ino_t> identity_;
  };

  std::unique_ptr<Database> database_;
  HeldFile file_;
  HeldFile log_;
  HeldFile log_index_;
};

}  // namespace zelvane::store
