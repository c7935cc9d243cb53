#include "tools/file_state.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"

namespace zelvane::tools {
namespace {

template <class Value>
class PathTable {
 public:
  void store(const fs::path& key, Value value) {
    const std::lock_guard lock(mutex_);
    values_.insert_or_assign(key.native(), std::move(value));
  }

  std::optional<Value> find(const fs::path& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = values_.find(key.native());
    return found == values_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Value> values_;  // Guarded by mutex_.
};

auto& FILE_READ_TRACKER = *new PathTable<FileTime>;
auto& EDIT_SNAPSHOTS = *new PathTable<std::string>;
auto& WRITE_RECORDS = *new PathTable<WriteRecord>;

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code problem;
  fs::path real = fs::canonical(path, problem);
  return problem ? std::nullopt : std::optional(std::move(real));
}

}  // namespace

Result<FileTime> file_modified_time(const fs::path& path) {
  if (const auto time = modification_time_ns(path)) return *time;
  return fail("Failed to get file metadata: {}", path_text(path));
}

void record_file_read(const fs::path& path) {
  // A file dated in the future would otherwise count as changed after every read.
  const FileTime time = std::max(unix_time_ns(), modification_time_ns(path).value_or(0));
  FILE_READ_TRACKER.store(real_path(path).value_or(path), time);
}

std::optional<FileTime> file_read_time(const fs::path& path) {
  const auto key = real_path(path);
  return key ? FILE_READ_TRACKER.find(*key) : std::nullopt;
}

void store_edit_snapshot(const fs::path& path, std::string content) {
  EDIT_SNAPSHOTS.store(real_path(path).value_or(path), std::move(content));
}

std::optional<std::string> edit_snapshot(const fs::path& path) {
  const auto key = real_path(path);
  return key ? EDIT_SNAPSHOTS.find(*key) : std::nullopt;
}

Result<void> store_write_record(const fs::path& path) {
  TRY(const FileTime modified_at, file_modified_time(path));
  WRITE_RECORDS.store(path, {.written_at = unix_time_ns(), .modified_at = modified_at});
  return {};
}

std::optional<WriteRecord> write_record(const fs::path& path) { return WRITE_RECORDS.find(path); }

}  // namespace zelvane::tools
