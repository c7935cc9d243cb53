#include "tools/file_state.h"

#include <algorithm>

#include "base/clock.h"
#include "base/sha256.h"

namespace zelvane::tools {
namespace {

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code problem;
  fs::path real = fs::canonical(path, problem);
  return problem ? std::nullopt : std::optional(std::move(real));
}

std::string digest_of(std::string_view content) { return Sha256().update(content).hex(); }

}  // namespace

Result<FileTime> file_modified_time(const fs::path& path) {
  if (const auto time = modification_time_ns(path)) return *time;
  return fail("Failed to get file metadata: {}", path_text(path));
}

Failure changed_since_seen(std::string_view shown_path) {
  return fail(
      "File '{}' has been modified since it was last read. Please re-read the file before editing.",
      shown_path);
}

FileRecord::Key FileRecord::record_read(const fs::path& path) {
  // A file dated in the future would otherwise count as changed after every read.
  const FileTime time = std::max(unix_time_ns(), modification_time_ns(path).value_or(0));
  Key key = key_of(path);
  change(key, [&](Seen& seen) { seen.read_at = time; });
  return key;
}

std::optional<FileTime> FileRecord::read_time(const fs::path& path) const {
  return look_up(path, [](const Seen& seen) { return seen.read_at; });
}

void FileRecord::record_content(const fs::path& path, std::string_view content) {
  record_content(key_of(path), content);
}

void FileRecord::record_content(const Key& key, std::string_view content) {
  change(key,
         [digest = digest_of(content)](Seen& seen) mutable { seen.digest = std::move(digest); });
}

std::optional<bool> FileRecord::holds_content_seen(const fs::path& path,
                                                   std::string_view content) const {
  const auto digest = look_up(path, [](const Seen& seen) { return seen.digest; });
  if (!digest) return std::nullopt;
  return *digest == digest_of(content);
}

void FileRecord::store_edit_snapshot(const fs::path& path, std::string content) {
  change(key_of(path), [&](Seen& seen) { seen.edit_snapshot = std::move(content); });
}

std::optional<std::string> FileRecord::edit_snapshot(const fs::path& path) const {
  return look_up(path, [](const Seen& seen) { return seen.edit_snapshot; });
}

void FileRecord::record_written(const fs::path& path) {
  const std::lock_guard lock(mutex_);
  last_writes_[path] = ++writes_;
}

std::uint64_t FileRecord::write_count() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<fs::path> FileRecord::written_since(std::uint64_t count) const {
  const std::lock_guard lock(mutex_);
  std::vector<fs::path> written;
  for (const auto& [path, number] : last_writes_) {
    if (number > count) written.push_back(path);
  }
  return written;
}

void FileRecord::clear() {
  const std::lock_guard lock(mutex_);
  files_.clear();
  last_writes_.clear();
}

template <class Read>
auto FileRecord::look_up(const fs::path& path, Read read) const -> decltype(read(Seen())) {
  const auto key = real_path(path);
  if (!key) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto found = files_.find(key->native());
  if (found == files_.end()) return std::nullopt;
  return read(found->second);
}

FileRecord::Key FileRecord::key_of(const fs::path& path) {
  return {real_path(path).value_or(path).native()};
}

template <class Change>
void FileRecord::change(const Key& key, Change change) {
  const std::lock_guard lock(mutex_);
  change(files_[key.real_path]);
}

}  // namespace zelvane::tools
