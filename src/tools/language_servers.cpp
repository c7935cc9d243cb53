#include "tools/language_servers.h"

namespace zelvane::tools {

std::vector<fs::path> SessionLanguageServers::Running::written(const FileRecord& record) {
  const std::lock_guard lock(mutex_);
  return record.written_since(std::exchange(writes_told_, record.write_count()));
}

std::shared_ptr<SessionLanguageServers::Running> SessionLanguageServers::find(
    const config::LspConfig& settings) const {
  const std::lock_guard lock(mutex_);
  return running_ && running_->settings == settings ? running_ : nullptr;
}

void SessionLanguageServers::keep(std::shared_ptr<Running> running) {
  std::unique_lock lock(mutex_);
  // The old ones may stop here, which is better done with the mutex free.
  std::swap(running_, running);
  lock.unlock();
}

void SessionLanguageServers::end() { keep(nullptr); }

}  // namespace zelvane::tools
