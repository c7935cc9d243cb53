#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <limits>

#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::inline base {
namespace {

constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t MAX_UNANNOUNCED_BYTES = 16 << 20;

Result<void> require_regular_file(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return fail(Error::from_errno(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  return {};
}

struct TemporaryFile {
  fs::path path;
  Descriptor file;
};

Result<TemporaryFile> create_beside(const fs::path& target, mode_t mode) {
  static std::atomic<unsigned> next_number = 0;
  for (;;) {
    fs::path path = fmt::format("{}.tmp.{}.{}", target.native(), getpid(), next_number++);
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file) return TemporaryFile{std::move(path), std::move(file)};
    if (errno != EEXIST) return fail_with_errno();
  }
}

constexpr std::string_view TEMPORARY_INFIX = ".tmp.";

// The process that made a temporary file, from the name `create_beside` gave it.
std::optional<pid_t> maker_of(std::string_view name, std::string_view target_name) {
  if (!name.starts_with(target_name)) return std::nullopt;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(TEMPORARY_INFIX)) return std::nullopt;
  name.remove_prefix(TEMPORARY_INFIX.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto pid = parse_number<pid_t>(name.substr(0, dot));
  if (!pid || *pid <= 0 || !parse_number<unsigned>(name.substr(dot + 1))) return std::nullopt;
  return pid;
}

// When the system started, in seconds since the epoch.
std::optional<std::int64_t> boot_time() {
  const auto table = read_file("/proc/stat");
  if (!table) return std::nullopt;
  for (const std::string_view line : split_lines(*table)) {
    if (line.starts_with("btime ")) return parse_number<std::int64_t>(trim(line.substr(6)));
  }
  return std::nullopt;
}

// When the process started, in seconds since the epoch; nothing where /proc does not say.
std::optional<double> start_time_of(pid_t pid) {
  const auto booted = boot_time();
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
  if (!booted || name_end == std::string::npos) return std::nullopt;
  // The fields after the name start with the third; the start time is the twenty-second.
  const auto fields = split_words(std::string_view(*stat).substr(name_end + 1));
  const auto ticks = fields.size() < 20 ? std::nullopt : parse_number<std::uint64_t>(fields[19]);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return std::nullopt;
  return static_cast<double>(*booted) + static_cast<double>(*ticks) / ticks_per_second;
}

bool may_still_write(pid_t pid, const struct stat& status) {
  if (pid == getpid()) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto started = start_time_of(pid);
  // The boot time is counted in whole seconds.
  constexpr double SLACK_SECONDS = 2;
  return !started ||
         *started <= static_cast<double>(modification_time_ns(status)) / 1e9 + SLACK_SECONDS;
}

// The mode of the file about to be replaced; nothing when there is none. A rename would just as
// readily put a file in the place of a device such as /dev/null.
Result<std::optional<mode_t>> replaced_mode(const fs::path& target) {
  const auto status = file_status(target);
  if (!status) return std::nullopt;
  TRY(require_regular_file(*status));
  return status->st_mode & 0777;
}

Result<void> fill_and_rename(TemporaryFile& temporary, std::string_view bytes,
                             std::optional<mode_t> exact_mode, const fs::path& target) {
  const int fd = temporary.file.get();
  if (exact_mode && fchmod(fd, *exact_mode) != 0) return fail_with_errno();
  TRY(write_all(temporary.file, bytes));
  if (fdatasync(fd) != 0) return fail_with_errno();
  TRY(temporary.file.close());
  if (rename(temporary.path.c_str(), target.c_str()) != 0) return fail_with_errno();
  return {};
}

}  // namespace

Result<fs::path> final_target(fs::path path) {
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    std::error_code not_a_link;
    const fs::path target = fs::read_symlink(path, not_a_link);
    if (not_a_link) return path;
    path = path.parent_path() / target;
  }
  return fail(Error::from_errno(ELOOP));
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Descriptor::close() {
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) return fail_with_errno();
  return {};
}

Failure fail_with_errno() { return fail(Error::from_errno(errno)); }

Result<void> to_result(const std::error_code& problem) {
  if (problem) return fail(Error::from_errno(problem.value()));
  return {};
}

Result<Descriptor> open_file(const fs::path& path, int flags, mode_t mode) {
  if (path.native().find('\0') != std::string::npos) return fail(Error::from_errno(EINVAL));
  Descriptor file(TEMP_FAILURE_RETRY(open(path.c_str(), flags | O_CLOEXEC, mode)));
  if (!file) return fail_with_errno();
  return file;
}

Result<void> write_all(const Descriptor& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = TEMP_FAILURE_RETRY(write(file.get(), bytes.data(), bytes.size()));
    if (written < 0) return fail_with_errno();
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string> read_up_to(const Descriptor& file, std::size_t limit) {
  constexpr std::size_t FIRST_BLOCK = 8192;
  std::string bytes;
  std::size_t size = 0;
  while (size < limit) {
    if (size == bytes.size()) bytes.resize(std::min(limit, std::max(FIRST_BLOCK, size * 2)));
    const ssize_t got = TEMP_FAILURE_RETRY(read(file.get(), &bytes[size], bytes.size() - size));
    if (got < 0) return fail_with_errno();
    if (got == 0) break;
    size += got;
  }
  bytes.resize(size);
  return bytes;
}

Result<std::string> read_file(const fs::path& path) {
  TRY(const Descriptor file, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  return read_file(file);
}

Result<std::string> read_text_file(const fs::path& path) {
  TRY(const Descriptor file, open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  return read_text_file(file);
}

Result<std::string> read_file(const Descriptor& file) {
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail_with_errno();
  TRY(require_regular_file(status));
  // Some files of /proc claim to be empty and go on for gigabytes, and any link may lead there.
  const std::size_t limit = static_cast<std::size_t>(status.st_size) + MAX_UNANNOUNCED_BYTES;
  TRY(std::string bytes, read_up_to(file, limit));
  if (bytes.size() == limit) return fail(Error::from_errno(EFBIG));
  return bytes;
}

Result<std::string> read_text_file(const Descriptor& file) {
  TRY(std::string bytes, read_file(file));
  if (!is_valid_utf8(bytes)) return fail(ErrorKind::Malformed, "{}", NOT_UTF8);
  return bytes;
}

Result<TextStart> read_text_start(const Descriptor& file, std::size_t limit) {
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return fail_with_errno();
  TRY(require_regular_file(status));
  TRY(std::string bytes, read_up_to(file, saturating_add(limit, 1)));
  TextStart start{.is_whole = bytes.size() <= limit};
  if (!start.is_whole) bytes.resize(floor_char_boundary(bytes, limit));
  if (!is_valid_utf8(bytes)) return fail(ErrorKind::Malformed, "{}", NOT_UTF8);
  start.text = std::move(bytes);
  return start;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes,
                                   mode_t new_file_mode) {
  TRY(const fs::path target, final_target(path));
  TRY(const std::optional<mode_t> old_mode, replaced_mode(target));
  TRY(TemporaryFile temporary, create_beside(target, old_mode.value_or(new_file_mode)));
  auto written = fill_and_rename(temporary, bytes, old_mode, target);
  if (!written) unlink(temporary.path.c_str());
  return written;
}

void remove_abandoned_copies(const fs::path& target) {
  const auto real = final_target(target);
  if (!real) return;
  const std::string target_name = real->filename().native();
  std::error_code problem;
  fs::directory_iterator entries(real->parent_path(), problem);
  for (; !problem && entries != fs::directory_iterator(); entries.increment(problem)) {
    const fs::path& path = entries->path();
    const auto pid = maker_of(path.filename().native(), target_name);
    struct stat status {};
    if (!pid || lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (!may_still_write(*pid, status)) unlink(path.c_str());
  }
}

Result<void> make_directories(const fs::path& path, mode_t mode) {
  if (path.empty() || mkdir(path.c_str(), mode) == 0) return {};
  if (errno == ENOENT && path.has_parent_path() && path.parent_path() != path) {
    TRY(make_directories(path.parent_path(), mode));
    if (mkdir(path.c_str(), mode) == 0) return {};
  }
  const int refusal = errno;
  if (is_folder(path)) return {};
  return fail(Error::from_errno(refusal));
}

std::optional<struct stat> file_status(const fs::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? std::optional(status) : std::nullopt;
}

bool path_exists(const fs::path& path) { return file_status(path).has_value(); }

bool is_folder(const fs::path& path) {
  const auto status = file_status(path);
  return status && S_ISDIR(status->st_mode);
}

bool is_plain_file(const fs::path& path) {
  const auto status = file_status(path);
  return status && S_ISREG(status->st_mode);
}

std::optional<std::int64_t> modification_time_ns(const fs::path& path) {
  const auto status = file_status(path);
  if (!status) return std::nullopt;
  return modification_time_ns(*status);
}

std::int64_t modification_time_ns(const struct stat& status) {
  constexpr std::int64_t BILLION = 1'000'000'000;
  constexpr std::int64_t LAST_SECOND = std::numeric_limits<std::int64_t>::max() / BILLION - 1;
  const timespec time = status.st_mtim;
  return std::clamp(time.tv_sec, -LAST_SECOND, LAST_SECOND) * BILLION + time.tv_nsec;
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code problem;
  for (fs::directory_iterator entry(folder, problem), end; entry != end; entry.increment(problem)) {
    entries.push_back(entry->path());
  }
  TRY(to_result(problem));
  return entries;
}

Result<fs::path> current_dir() {
  std::error_code problem;
  fs::path path = fs::current_path(problem);
  TRY(to_result(problem));
  return path;
}

fs::path current_dir_or_dot() { return current_dir().value_or("."); }

std::string path_text(const fs::path& path) { return repair_utf8(path.native()); }

}  // namespace zelvane::inline base
