#include "store/connection.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zelvane::store {

Connection::Connection(std::unique_ptr<Database> database, fs::path path)
    : database_(std::move(database)),
      file_(std::move(path)),
      log_(database_->real_path() + "-wal"),
      log_index_(database_->real_path() + "-shm") {}

// Closing is enough while the file and its log are together, wherever that is.
Connection::~Connection() {
  const bool log_in_place = log_.in_place();
  if (file_.in_place() == log_in_place) return;
  std::ignore = database_->run_script("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!log_in_place) return;
  // The log and its index would be taken for those of whatever file comes to lie beside them.
  ::unlink(log_index_.path().c_str());
  ::unlink(log_.path().c_str());
}

// The log goes missing by accident too. Reading the file anywhere in this process gives up our
// locks on it, and the next process to close it then tidies up as if it were the last.
bool Connection::is_current(const fs::path& path) const {
  return path == file_.path() && file_.in_place() && log_.in_place() && log_index_.in_place();
}

std::pair<dev_t, ino_t> Connection::HeldFile::identify() const {
  const auto status = file_status(path_);
  if (!status) return {};
  return {status->st_dev, status->st_ino};
}

}  // namespace zelvane::store
