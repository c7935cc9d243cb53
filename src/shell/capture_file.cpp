#include "shell/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/saturating.h"
#include "base/thread_pool.h"
#include "base/utf8.h"
#include "shell/process_groups.h"

namespace zelvane::shell {
namespace {

constexpr std::size_t KEPT_AT_EACH_END = 15'000;
// Repair never shortens a text, so this much of either end is enough to cut from, and the damage
// where a window splits a character falls outside what is kept.
constexpr std::size_t WINDOW = 2 * KEPT_AT_EACH_END;
constexpr std::size_t BLOCK = 1 << 18;

std::size_t line_feeds_in(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// Breaking a lease signals its holder, and this one is ignored unless someone asks for it.
constexpr int LEASE_BREAK_SIGNAL = SIGURG;
// Whether a file is still written to is looked at less often than its size.
constexpr int SIZE_CHECKS_PER_WRITER_CHECK = 50;
// Past this many, the file watched longest is let go, so that jobs that never end cannot take
// all of the host's descriptors.
constexpr std::size_t MAX_WATCHED_FILES = 256;

// Whether a process other than this one may still write to a capture. A read lease is granted
// only when no one has the file open for writing. Where the file system or the system refuses
// leases, the processes are looked at instead: one check lists them once for all files.
class WriterCheck {
 public:
  // `groups` are those whose processes may hold the file; those that have emptied leave it.
  bool written_elsewhere(int file, std::set<pid_t>& groups) {
    if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(file, F_SETLEASE, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN) return true;
    if (groups.empty()) return false;
    if (!processes_) processes_ = list_processes();
    return keep_live_groups(groups, *processes_);
  }

 private:
  std::optional<std::map<pid_t, ProcessEntry>> processes_;
};

// The capture files that jobs still hold after their command has returned, each with its limit.
// One thread looks after them all while there are any; it is never destroyed, as jobs may write
// while the process exits.
class LeftOpenFiles {
 public:
  static LeftOpenFiles& shared() {
    static auto& files = *new LeftOpenFiles;
    return files;
  }

  void keep(Descriptor file, std::uint64_t limit, std::set<pid_t> writers) {
    {
      const std::lock_guard lock(mutex_);
      if (!watching_ && !start_watching()) return;
      if (files_.size() >= MAX_WATCHED_FILES) {
        log::warn(
            "[BASH_EXEC] {} capture files are held by background jobs; the oldest is no "
            "longer kept within its limit",
            files_.size());
        files_.erase(files_.begin());
      }
      files_.push_back({std::move(file), limit, std::move(writers)});
    }
    added_.notify_one();
  }

 private:
  struct LeftOpen {
    Descriptor file;
    std::uint64_t limit;
    std::set<pid_t> writers;
  };

  bool start_watching() {
    watching_ = run_in_background([this] { watch(); }).has_value();
    return watching_;
  }

  [[noreturn]] void watch() {
    for (int check = 1;; ++check) {
      std::unique_lock lock(mutex_);
      added_.wait(lock, [this] { return !files_.empty(); });
      for (const LeftOpen& left : files_) empty_past_limit(left);
      if (check % SIZE_CHECKS_PER_WRITER_CHECK == 0) {
        WriterCheck writers;
        std::erase_if(files_, [&](LeftOpen& left) {
          return !writers.written_elsewhere(left.file.get(), left.writers);
        });
      }
      lock.unlock();
      std::this_thread::sleep_for(CaptureFile::SIZE_CHECK_INTERVAL);
    }
  }

  // Through a name of its own, as our descriptor must stay read-only for the lease.
  static void empty_past_limit(const LeftOpen& left) {
    struct stat status {};
    if (::fstat(left.file.get(), &status) != 0) return;
    if (static_cast<std::uint64_t>(status.st_size) <= left.limit) return;
    ::truncate(fmt::format("/proc/self/fd/{}", left.file.get()).c_str(), 0);
  }

  std::mutex mutex_;
  std::condition_variable added_;
  bool watching_ = false;       // Guarded by mutex_.
  std::deque<LeftOpen> files_;  // Guarded by mutex_.
};

}  // namespace

Result<CaptureFile> CaptureFile::create(fs::path path, std::uint64_t limit) {
  TRY(Descriptor file, open_file(path, O_RDONLY | O_CREAT | O_EXCL, 0600));
  if (::fcntl(file.get(), F_SETSIG, LEASE_BREAK_SIGNAL) != 0) return fail_with_errno();
  return CaptureFile(std::move(path), std::move(file), limit);
}

CaptureFile::~CaptureFile() {
  if (!file_) return;
  ::unlink(path_.c_str());
  if (WriterCheck().written_elsewhere(file_.get(), writers_)) {
    LeftOpenFiles::shared().keep(std::move(file_), limit_, std::move(writers_));
  }
}

std::size_t CaptureFile::size() const {
  struct stat status {};
  return ::fstat(file_.get(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

Result<std::string> CaptureFile::excerpt(const Context& context, std::size_t kept) const {
  const std::size_t length = std::min(size(), kept);
  std::string start = repair_utf8(read_at(0, std::min(length, WINDOW)));
  if (length <= WINDOW && start.size() <= 2 * KEPT_AT_EACH_END) return start;

  const std::size_t last_window = saturating_sub(length, WINDOW);
  const std::string end = repair_utf8(read_at(last_window, length - last_window));
  const std::size_t cut = ceil_char_boundary(end, saturating_sub(end.size(), KEPT_AT_EACH_END));
  const std::string_view head = first_bytes(start, KEPT_AT_EACH_END);
  const std::string_view tail = std::string_view(end).substr(cut);

  TRY(const std::size_t all_lines, count_line_feeds(length, context));
  const std::size_t ended_lines =
      saturating_sub(all_lines, line_feeds_in(head) + line_feeds_in(tail));
  const bool cuts_a_line = cut > 0 && end[cut - 1] != '\n';
  return fmt::format("{}\n\n... [{} lines truncated] ...\n\n{}", head,
                     ended_lines + (cuts_a_line ? 1 : 0), tail);
}

std::string CaptureFile::read_at(std::size_t offset, std::size_t count) const {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return {};
  return read_up_to(file_, count).value_or("");
}

Result<std::size_t> CaptureFile::count_line_feeds(std::size_t end, const Context& context) const {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < end; offset += BLOCK) {
    TRY(context.check());
    count += line_feeds_in(read_at(offset, std::min(BLOCK, end - offset)));
  }
  return count;
}

}  // namespace zelvane::shell
