#include "shell/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process_table.h"
#include "base/saturating.h"
#include "base/thread_pool.h"
#include "base/utf8.h"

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
// Past this many of our descriptors, files are reached through those of the processes that hold
// them, so that jobs that never end cannot take all of the host's descriptors. Once there, a
// quarter go over at a time, so that the holders are not looked for at every file.
constexpr std::size_t MAX_HELD_DESCRIPTORS = 256;
constexpr std::size_t HELD_AFTER_RELEASE = MAX_HELD_DESCRIPTORS - MAX_HELD_DESCRIPTORS / 4;

FileId identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

// Whether a process other than this one has the file open for writing, as a read lease tells:
// one is granted only when no one has. None where the file system or the system refuses leases.
std::optional<bool> lease_says_written(int file) {
  if (::fcntl(file, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(file, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// A capture that jobs still hold after their command has returned.
struct LeftOpen {
  FileId id;
  std::uint64_t limit = 0;
  pid_t session = 0;  // The command's, whose processes may hold it; 0 for none.
  Descriptor file;    // Ours, read-only for the lease; none once past the cap on descriptors.
  // Without `file`: a path through the descriptor of a process of `session` that holds it, which
  // is cleared once it leads elsewhere.
  std::string holder;
};

// Where each of `files` is held, among the processes of their commands' sessions.
std::map<FileId, std::string> holders_of(const std::vector<const LeftOpen*>& files) {
  std::set<FileId> ids;
  std::set<pid_t> sessions;
  for (const LeftOpen* left : files) {
    if (left->session == 0) continue;
    ids.insert(left->id);
    sessions.insert(left->session);
  }
  if (ids.empty()) return {};
  return find_holders(ids, sessions, list_processes());
}

// Empties the file once it has passed its limit, through a name of its own, as our descriptor must
// stay read-only for the lease. Without a descriptor of ours it goes through its holder's, opened
// for the moment and checked to lead to the file still, as the holder may have put another file
// under that number. False when the holder's descriptor no longer leads to it.
bool empty_past_limit(LeftOpen& left) {
  struct stat status {};
  if (left.file ? ::fstat(left.file.get(), &status) != 0
                : ::stat(left.holder.c_str(), &status) != 0 || identity_of(status) != left.id) {
    left.holder.clear();
    return static_cast<bool>(left.file);
  }
  if (static_cast<std::uint64_t>(status.st_size) <= left.limit) return true;
  const Descriptor reached(left.file ? -1 : ::open(left.holder.c_str(), O_PATH | O_CLOEXEC));
  const int file = left.file ? left.file.get() : reached.get();
  if (file >= 0 && ::fstat(file, &status) == 0 && identity_of(status) == left.id) {
    ::truncate(fmt::format("/proc/self/fd/{}", file).c_str(), 0);
  }
  return true;
}

// The capture files that jobs still hold after their command has returned, each with its limit.
// One thread looks after them all while there are any; it is never destroyed, as jobs may write
// while the process exits.
class LeftOpenFiles {
 public:
  static LeftOpenFiles& shared() {
    static auto& files = *new LeftOpenFiles;
    return files;
  }

  void keep(LeftOpen left) {
    {
      const std::lock_guard lock(mutex_);
      if (!watching_ && !start_watching()) return;
      files_.push_back(std::move(left));
      const auto held = std::ranges::count_if(
          files_, [](const LeftOpen& each) { return static_cast<bool>(each.file); });
      if (static_cast<std::size_t>(held) > MAX_HELD_DESCRIPTORS) release_descriptors();
    }
    added_.notify_one();
  }

 private:
  bool start_watching() {
    watching_ = run_in_background([this] { watch(); }).has_value();
    return watching_;
  }

  [[noreturn]] void watch() {
    for (int check = 1;; ++check) {
      std::unique_lock lock(mutex_);
      added_.wait(lock, [this] { return !files_.empty(); });
      bool holder_lost = false;
      for (LeftOpen& left : files_) holder_lost |= !empty_past_limit(left);
      // A file whose holder has let it go may have other holders, which write on meanwhile.
      if (holder_lost || check % SIZE_CHECKS_PER_WRITER_CHECK == 0) forget_unwritten();
      lock.unlock();
      std::this_thread::sleep_for(CaptureFile::SIZE_CHECK_INTERVAL);
    }
  }

  // Lets go of the files that no one can write to any more. A lease tells that for a file we hold;
  // otherwise the processes of the command's session are looked at, once for all such files.
  void forget_unwritten() {
    std::vector<std::optional<bool>> written;
    std::vector<const LeftOpen*> unknown;
    for (const LeftOpen& left : files_) {
      // The size check has just found the holder of a file that we hold no descriptor of.
      written.push_back(left.file             ? lease_says_written(left.file.get())
                        : left.holder.empty() ? std::nullopt
                                              : std::optional(true));
      if (!written.back()) unknown.push_back(&left);
    }
    const auto holders = holders_of(unknown);
    std::deque<LeftOpen> kept;
    for (std::size_t at = 0; at < files_.size(); ++at) {
      LeftOpen& left = files_[at];
      const auto found = holders.find(left.id);
      if (written[at] ? !*written[at] : found == holders.end()) continue;
      if (!left.file && left.holder.empty()) left.holder = found->second;
      kept.push_back(std::move(left));
    }
    files_ = std::move(kept);
  }

  // Past the cap, the files held longest are reached through their holders' descriptors, and ours
  // are closed. A file that only a process outside its command's session holds, such as a daemon,
  // cannot be reached so; if no file can, the oldest is let go.
  void release_descriptors() {
    std::vector<const LeftOpen*> held_files;
    for (const LeftOpen& left : files_) {
      if (left.file) held_files.push_back(&left);
    }
    const auto holders = holders_of(held_files);
    std::size_t held = held_files.size();
    for (LeftOpen& left : files_) {
      if (held <= HELD_AFTER_RELEASE) return;
      const auto found = left.file ? holders.find(left.id) : holders.end();
      if (found == holders.end()) continue;
      left.file = Descriptor();
      left.holder = found->second;
      --held;
    }
    if (held <= MAX_HELD_DESCRIPTORS) return;
    log::warn(
        "[BASH_EXEC] {} capture files are held by background jobs, and the oldest only by "
        "processes outside its command's session; it is no longer kept within its limit",
        held);
    files_.erase(
        std::ranges::find_if(files_, [](const LeftOpen& left) { return bool(left.file); }));
  }

  std::mutex mutex_;
  std::condition_variable added_;
  bool watching_ = false;       // Guarded by mutex_.
  std::deque<LeftOpen> files_;  // Guarded by mutex_.
};

// Whether a process other than this one may still write to `file`: as a lease tells, or where
// leases are refused, while a process of `session` holds it.
bool written_elsewhere(int file, pid_t session) {
  if (const auto written = lease_says_written(file)) return *written;
  struct stat status {};
  if (session == 0 || ::fstat(file, &status) != 0) return false;
  return !find_holders({identity_of(status)}, {session}, list_processes()).empty();
}

}  // namespace

Result<CaptureFile> CaptureFile::create(fs::path path, std::uint64_t limit) {
  TRY(Descriptor file, open_file(path, O_RDONLY | O_CREAT | O_EXCL, 0600));
  if (::fcntl(file.get(), F_SETSIG, LEASE_BREAK_SIGNAL) != 0) return fail_with_errno();
  return CaptureFile(std::move(path), std::move(file), limit);
}

CaptureFile::~CaptureFile() {
  if (!file_) return;
  ::unlink(path_.c_str());
  struct stat status {};
  if (written_elsewhere(file_.get(), session_) && ::fstat(file_.get(), &status) == 0) {
    LeftOpenFiles::shared().keep({.id = identity_of(status),
                                  .limit = limit_,
                                  .session = session_,
                                  .file = std::move(file_)});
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
