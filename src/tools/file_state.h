#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/result.h"

// What the file tools remember for the life of the process, so that they can refuse to change a
// file that the model has not seen, or that someone else has changed since. Thread-safe.
namespace zelvane::tools {

// Nanoseconds since the Unix epoch.
using FileTime = std::int64_t;

Result<FileTime> file_modified_time(const fs::path& path);

// Reads and snapshots belong to the real file, by whichever link it was reached.
void record_file_read(const fs::path& path);
// Nothing for a file that was never read or no longer exists.
std::optional<FileTime> file_read_time(const fs::path& path);

// The newest text that an edit found in the file or left there.
void store_edit_snapshot(const fs::path& path, std::string content);
std::optional<std::string> edit_snapshot(const fs::path& path);

struct WriteRecord {
  FileTime written_at = 0;
  FileTime modified_at = 0;  // The file's own time right after the write.
};

// Write records belong to the path as it is spelt.
Result<void> store_write_record(const fs::path& path);
std::optional<WriteRecord> write_record(const fs::path& path);

}  // namespace zelvane::tools
