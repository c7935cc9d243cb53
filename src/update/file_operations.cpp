#include "update/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zelvane::update {

fs::file_type type_of(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type();
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

std::optional<FileId> own_file_id(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

bool is_within(const fs::path& path, const fs::path& folder) {
  const auto [end, rest] = std::ranges::mismatch(folder, path);
  return end == folder.end() && rest != path.end();
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  remove_file(path);
  TRY(Descriptor file, open_file(path, O_WRONLY | O_CREAT | O_EXCL));
  TRY(write_all(file, bytes));
  return file.close();
}

}  // namespace zelvane::update
