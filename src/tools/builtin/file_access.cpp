#include "tools/builtin/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/log.h"

namespace zelvane::tools {
namespace {

// Non-blocking, in case a FIFO has taken the file's place since it was examined.
constexpr int FOR_WRITING = O_WRONLY | O_NONBLOCK | O_NOCTTY;

Result<void> write_and_close(Descriptor file, std::string_view text) {
  TRY(write_all(file, text));
  return file.close();
}

// Cuts the file only afterwards: until then the old text's blocks stay ours, so that putting it
// back cannot fail for lack of space.
Result<void> overwrite(Descriptor file, std::string_view text) {
  TRY(write_all(file, text));
  if (ftruncate(file.get(), std::ssize(text)) != 0) return fail_with_errno();
  return file.close();
}

// Gives the file its old length and time, after writing `old_start` over its beginning.
Result<void> restore(const WorkspaceFiles& files, const fs::path& path, std::string_view old_start,
                     const struct stat& before) {
  TRY(Descriptor file, files.open(path, FOR_WRITING));
  if (ftruncate(file.get(), before.st_size) != 0) return fail_with_errno();
  TRY(write_all(file, old_start));
  // Only the owner may set the time; for anyone else the file just has to be read again.
  futimens(file.get(), std::array{before.st_atim, before.st_mtim}.data());
  return file.close();
}

using Writing = Result<void> (*)(Descriptor, std::string_view);

Result<void> write_or_restore(const WorkspaceFiles& files, const fs::path& path, Descriptor file,
                              Writing write, std::string_view text, std::string_view overwritten) {
  struct stat before {};
  if (fstat(file.get(), &before) != 0) return fail_with_errno();
  auto written = write(std::move(file), text);
  if (written) return written;
  if (const auto restored = restore(files, path, overwritten, before); !restored) {
    log::error("Failed to restore {} after a failed write: {}", path_text(path), restored.error());
  }
  return written;
}

Result<void> create(const WorkspaceFiles& files, const fs::path& path, std::string_view text) {
  TRY(Descriptor file, files.open(path, FOR_WRITING | O_CREAT | O_TRUNC));
  auto written = write_all(file, text);
  // `path` may be a link that dangled before, and that link is not ours to remove.
  if (!written) files.remove_created(path, file);
  return written ? file.close() : written;
}

}  // namespace

Result<void> replace_file_text(const WorkspaceFiles& files, const fs::path& path,
                               std::optional<std::string_view> old_text,
                               std::string_view new_text) {
  constexpr std::string_view FAILED = "Failed to write file";
  if (!old_text) return failed_as(create(files, path, new_text), FAILED);
  auto file = files.open(path, FOR_WRITING);
  if (!file) return failed_as<void>(fail(file.error()), FAILED);
  return failed_as(write_or_restore(files, path, std::move(*file), overwrite, new_text, *old_text),
                   FAILED);
}

Result<void> append_file_text(const WorkspaceFiles& files, const fs::path& path,
                              std::string_view text) {
  auto file = files.open(path, FOR_WRITING | O_APPEND);
  if (!file) return failed_as<void>(fail(file.error()), "Failed to open file for append");
  return failed_as(write_or_restore(files, path, std::move(*file), write_and_close, text, {}),
                   "Failed to append to file");
}

}  // namespace zelvane::tools
