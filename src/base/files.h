#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// Errors here are the system's own (`Error::from_errno`); the caller says what it was doing.
// std::filesystem is welcome too, in the forms that take an error_code.
namespace zelvane::inline base {

class Environment;

namespace fs = std::filesystem;

// Owns a file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up to a new owner.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Closes now, for a writer that has to know whether its data arrived.
  Result<void> close();

 private:
  int fd_ = -1;
};

// The failure that `errno` describes.
Failure fail_with_errno();
// The outcome of a std::filesystem call.
Result<void> to_result(const std::error_code& problem);

// open(2), always close-on-exec.
Result<Descriptor> open_file(const fs::path& path, int flags, mode_t mode = 0666);
Result<void> write_all(const Descriptor& file, std::string_view bytes);
// Up to `limit` bytes from the file's position; fewer only at its end.
Result<std::string> read_up_to(const Descriptor& file, std::size_t limit);

// The bytes of a regular file. Anything else (a FIFO, a device) fails without blocking.
Result<std::string> read_file(const fs::path& path);
// Like `read_file`; fails with "stream did not contain valid UTF-8" on anything but text.
Result<std::string> read_text_file(const fs::path& path);
// The same for a file already open for reading, from its position.
Result<std::string> read_file(const Descriptor& file);
Result<std::string> read_text_file(const Descriptor& file);

// The beginning of a regular text file, of at most `limit` bytes and whole characters, read
// without reading the rest.
struct TextStart {
  std::string text;
  bool is_whole = true;  // False where the file holds more than `text`.
};
Result<TextStart> read_text_start(const Descriptor& file, std::size_t limit);

// Opens `relative` below `folder` as openat(2) would, but fails with EXDEV rather than follow a
// link, or "..", out of the folder. `folder_paths` are the absolute paths that name the folder:
// its canonical path first, then any other spelling of it, such as a path through a linked
// folder. Links that stay within it are followed, absolute ones by any of those spellings too;
// with O_NOFOLLOW the last component is not. The kernel resolves the path where it can do so
// safely; otherwise, and wherever openat2 is refused, it is walked one component at a time, no
// link followed unseen. Always close-on-exec.
Result<Descriptor> open_beneath(const Descriptor& folder, std::span<const fs::path> folder_paths,
                                std::string_view relative, int flags, mode_t mode = 0666);
// The paths that name the folder opened as `folder`, for `open_beneath`: its canonical path, and
// the one by which a shell entered it, links and all, as `PWD` keeps it (a link made with
// "$PWD/..." holds that path). That counts only in its plain form (absolute, without ".", ".." or
// empty components), and only while it still names the same folder.
std::vector<fs::path> folder_spellings(fs::path canonical, const Descriptor& folder,
                                       const Environment& environment);

// Makes `open_beneath` always walk, as it must on a kernel without a safe resolution of its own.
// For tests; the setting is process-wide.
void walk_beneath_always(bool always);

// The path that `path` leads to through symbolic links, the last of which may dangle. Replacing
// the file there, not at `path`, keeps the links in place.
Result<fs::path> final_target(fs::path path);

// Writes a flushed temporary file beside the real file (links resolved) and renames it over, so
// that a reader or a crash sees the old or the new text. An existing file keeps its mode, and
// anything but a regular file is left alone.
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes,
                                   mode_t new_file_mode = 0600);

// Removes the temporary files that `write_file_atomically` left beside `target` (links resolved)
// when its process died in the middle of a write. A file is kept while the process that made it
// may still live: this process, another that has its number, unless that one started after the
// file was last written (a number given again), or any process where that cannot be told.
void remove_abandoned_copies(const fs::path& target);

// Creates `path` and its missing parents with `mode`; existing folders stay as they are.
Result<void> make_directories(const fs::path& path, mode_t mode = 0777);

// These follow links, and give nothing or false when the path cannot be examined.
std::optional<struct stat> file_status(const fs::path& path);
bool path_exists(const fs::path& path);
bool is_folder(const fs::path& path);
bool is_plain_file(const fs::path& path);
// Since the Unix epoch.
std::optional<std::int64_t> modification_time_ns(const fs::path& path);
std::int64_t modification_time_ns(const struct stat& status);

// The paths of a folder's entries, in the system's order.
Result<std::vector<fs::path>> list_folder(const fs::path& folder);

Result<fs::path> current_dir();
fs::path current_dir_or_dot();

// The path as valid UTF-8, for messages, keys and results.
std::string path_text(const fs::path& path);

}  // namespace zelvane::inline base
