#include "tools/language_servers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"

namespace zelvane::tools {
namespace {

// Servers take about twenty times a document's size in memory; no source file comes near this.
constexpr std::int64_t MAX_DIAGNOSED_FILE_SIZE = 16 << 20;

}  // namespace

Result<std::string> read_for_language_server(const WorkspaceFiles& files, const fs::path& path) {
  TRY(const Descriptor file, files.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail_with_errno();
  if (status.st_size > MAX_DIAGNOSED_FILE_SIZE) {
    return fail(ErrorKind::TooLarge,
                "File too large for diagnostics ({} bytes). Files over {} bytes are not sent to "
                "the language server.",
                status.st_size, MAX_DIAGNOSED_FILE_SIZE);
  }
  return read_text_file(file);
}

std::vector<fs::path> SessionLanguageServers::Running::written(const FileRecord& record) {
  const std::lock_guard lock(mutex_);
  return record.written_since(std::exchange(writes_told_, record.write_count()));
}

std::shared_ptr<SessionLanguageServers::Running> SessionLanguageServers::find(
    const config::LspConfig& settings) const {
  const std::lock_guard lock(mutex_);
  return running_ && running_->settings == settings ? running_ : nullptr;
}

void SessionLanguageServers::tell_written(const WorkspaceFiles& files, const FileRecord& record,
                                          const Context& context) {
  std::shared_ptr<Running> running;
  {
    const std::lock_guard lock(mutex_);
    running = running_;
  }
  if (!running) return;
  const lsp::ReadText read = [&](const fs::path& path) {
    return read_for_language_server(files, path);
  };
  if (const auto told = running->manager.tell_written(running->written(record), read, context);
      !told) {
    log::warn("Failed to tell the language servers of a write: {}", told.error());
  }
}

void SessionLanguageServers::keep(std::shared_ptr<Running> running) {
  std::unique_lock lock(mutex_);
  // The old ones may stop here, which is better done with the mutex free.
  std::swap(running_, running);
  lock.unlock();
}

void SessionLanguageServers::end() { keep(nullptr); }

}  // namespace zelvane::tools
