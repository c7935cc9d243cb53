#include "config/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "base/log.h"

namespace zelvane::config {
namespace {

constexpr std::chrono::milliseconds RETRY_PAUSE{5};

std::string format_patience(std::chrono::milliseconds patience) {
  if (patience % std::chrono::seconds(1) != patience.zero()) {
    return fmt::format("{} ms", patience.count());
  }
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(patience).count());
}

}  // namespace

Result<FileLock> FileLock::beside(const fs::path& file, std::chrono::milliseconds patience) {
  // Beside the file that the save replaces, where its links lead, so that every path to it meets
  // the same lock.
  const fs::path lock_path = final_target(file).value_or(file).native() + ".lock";
  auto opened = open_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!opened) {
    log::debug("Saving {} without a lock: {}", path_text(file), opened.error());
    return FileLock(Descriptor());
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      log::debug("Saving {} without a lock: {}", path_text(file), Error::from_errno(errno));
      return FileLock(Descriptor());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Another process held {} for more than {}", path_text(lock_path),
                  format_patience(patience));
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
  return FileLock(std::move(*opened));
}

}  // namespace zelvane::config
