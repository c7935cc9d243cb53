#include "update/file_operations.h"

#include <fcntl.h>
#include <unistd.h>

namespace zelvane::update {

fs::file_type type_of(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type();
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  remove_file(path);
  TRY(Descriptor file, open_file(path, O_WRONLY | O_CREAT | O_EXCL));
  TRY(write_all(file, bytes));
  return file.close();
}

}  // namespace zelvane::update
