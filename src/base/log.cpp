#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/secrets.h"

namespace zelvane::log {
namespace {

constexpr off_t ROLL_OVER_SIZE = 50 << 20;
constexpr int ARCHIVE_COUNT = 5;
constexpr std::array LEVEL_NAMES = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// A log file and its numbered archives. Other processes may be writing the same files.
class RollingFile {
 public:
  RollingFile(fs::path directory, std::string stem)
      : directory_(std::move(directory)), stem_(std::move(stem)) {}

  Result<void> open() {
    TRY(file_, open_file(path(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    return {};
  }

  // A log that cannot be written has nowhere to say so.
  void append(std::string_view line) {
    const std::lock_guard lock(mutex_);
    if (!file_ && !open()) return;
    struct stat ours {};
    if (write_all(file_, line) && fstat(file_.get(), &ours) == 0 && ours.st_size > ROLL_OVER_SIZE) {
      roll_over(ours);
    }
  }

 private:
  fs::path path() const { return directory_ / (stem_ + ".log"); }
  fs::path archive(int index) const {
    return directory_ / "archive" / fmt::format("{}.{}.log", stem_, index);
  }

  void roll_over(const struct stat& ours) {
    file_ = Descriptor();
    struct stat named {};
    const bool rolled_by_another = stat(path().c_str(), &named) != 0 || named.st_ino != ours.st_ino;
    if (rolled_by_another) return;

    std::error_code ignored;
    for (int index = ARCHIVE_COUNT; index > 1; --index) {
      fs::rename(archive(index - 1), archive(index), ignored);
    }
    fs::rename(path(), archive(1), ignored);
  }

  const fs::path directory_;
  const std::string stem_;
  std::mutex mutex_;
  Descriptor file_;  // Guarded by mutex_ once installed.
};

struct Files {
  RollingFile main;
  RollingFile sdk;
};

std::atomic<Files*> installed_files = nullptr;
// Leaves Off only after the files are installed.
std::atomic<Level> threshold = Level::Off;

std::string_view timestamp() {
  thread_local std::int64_t formatted_second = -1;
  thread_local std::string text;
  const std::int64_t now = unix_time_ms();
  if (std::exchange(formatted_second, now / 1000) != now / 1000) {
    text = format_local_time(now, "%Y-%m-%d %H:%M:%S");
  }
  return text;
}

}  // namespace

Result<void> install(const fs::path& directory, Level level) {
  std::ignore = make_directories(directory / "archive", 0700);
  std::unique_ptr<Files> files(new Files{{directory, "zelvane"}, {directory, "zelvane-sdk"}});
  TRY(files->main.open());
  TRY(files->sdk.open());

  Files* none = nullptr;
  if (!installed_files.compare_exchange_strong(none, files.get())) {
    return fail("logging is already set up");
  }
  std::ignore = files.release();
  threshold = level;
  return {};
}

bool enabled(Level level) { return level <= threshold.load(std::memory_order_acquire); }

void vwrite(Channel channel, Level level, fmt::string_view format, fmt::format_args args) {
  // Every line is scrubbed here, whoever wrote it: a record may quote what a server, a tool or
  // the model said, and any of them may hold a secret.
  write_scrubbed(channel, level, scrub_secrets(fmt::vformat(format, args)));
}

void write_scrubbed(Channel channel, Level level, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = fmt::format("{} | {} | {}\n", timestamp(),
                                       LEVEL_NAMES[static_cast<std::size_t>(level)], message);
  Files& files = *installed_files;
  (channel == Channel::Sdk ? files.sdk : files.main).append(line);
}

}  // namespace zelvane::log
