#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace zelvane::tools {

// Nanoseconds since the Unix epoch.
using FileTime = std::int64_t;

Result<FileTime> file_modified_time(const fs::path& path);

// The refusal of a change to a file that has changed since the model saw it.
Failure changed_since_seen(std::string_view shown_path);

// What one session's file tools remember of the files they have seen, so that they can refuse to
// change a file that the model has not seen, or that someone else has changed since. Everything
// belongs to the real file, by whichever link it was reached. Thread-safe.
class FileRecord {
 public:
  // Where the record keeps a file: its real path, or the path itself where it has none.
  struct Key {
    std::string real_path;
  };

  // A view of the file is starting now. The key serves `record_content` of the same view, which
  // then need not look for the real file again.
  Key record_read(const fs::path& path);
  // Nothing for a file that was never read or no longer exists.
  std::optional<FileTime> read_time(const fs::path& path) const;

  // What the file held when the engine last viewed it or wrote it.
  void record_content(const fs::path& path, std::string_view content);
  void record_content(const Key& key, std::string_view content);
  // Nothing for a file whose content was never seen; otherwise whether it still holds that.
  std::optional<bool> holds_content_seen(const fs::path& path, std::string_view content) const;

  // The newest text that an edit found in the file or left there.
  void store_edit_snapshot(const fs::path& path, std::string content);
  std::optional<std::string> edit_snapshot(const fs::path& path) const;

  // A tool has written the file, by this absolute path.
  void record_written(const fs::path& path);
  // How many writes have been recorded so far.
  std::uint64_t write_count() const;
  // Each file written after the first `count` writes, once.
  std::vector<fs::path> written_since(std::uint64_t count) const;

  // Forgets every file, but not the count of writes.
  void clear();

 private:
  struct Seen {
    std::optional<FileTime> read_at;
    std::optional<std::string> digest;  // Of the content, as hexadecimal SHA-256.
    std::optional<std::string> edit_snapshot;
  };

  // What `read` gives of the file's entry; nothing when it has none.
  template <class Read>
  auto look_up(const fs::path& path, Read read) const -> decltype(read(Seen()));
  static Key key_of(const fs::path& path);
  template <class Change>
  void change(const Key& key, Change change);

  mutable std::mutex mutex_;
  std::map<std::string, Seen> files_;  // Guarded by mutex_. By real path.
  std::uint64_t writes_ = 0;           // Guarded by mutex_.
  // By the path written: the number of its latest write. Guarded by mutex_.
  std::map<fs::path, std::uint64_t> last_writes_;
};

}  // namespace zelvane::tools
