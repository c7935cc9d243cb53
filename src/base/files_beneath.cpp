#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/text.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "base/files.h"
#include "base/text.h"

namespace zelvane::inline base {
namespace {

#if !__has_include(<linux/openat2.h>)
// The kernel's own layout, for C libraries that do not declare it yet.
struct open_how {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};
constexpr std::uint64_t RESOLVE_NO_MAGICLINKS = 0x02;
constexpr std::uint64_t RESOLVE_BENEATH = 0x08;
#endif

#ifndef SYS_openat2
constexpr long SYS_openat2 = 437;  // The same number on every architecture.
#endif

// The kernel refuses a path that needs more.
constexpr int MAX_BENEATH_LINKS = 40;

std::atomic<bool> always_walk = false;

long call_openat2(int folder, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // The kernel insists on no mode where nothing is created.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return TEMP_FAILURE_RETRY(syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// Whether openat2 works at all. An old kernel lacks it (ENOSYS), and a container's profile may
// refuse system calls that it does not know (EPERM, or anything else it chose); opening "." of "/"
// can fail for no other reason.
bool kernel_has_openat2() {
  const Descriptor root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  const Descriptor probe(static_cast<int>(call_openat2(root.get(), ".", O_PATH | O_DIRECTORY, 0)));
  return static_cast<bool>(probe);
}

// Whether a failure of openat2 tells nothing about the path: the call itself was refused, or the
// path takes an absolute link or ".." above the folder, which may still lead back inside (EXDEV),
// or a rename elsewhere raced with the lookup (EAGAIN). The walk settles those.
bool walk_settles(int error) {
  return error == EXDEV || error == EAGAIN || error == EPERM || error == EINVAL ||
         error == ENOSYS || error == E2BIG;
}

// Nothing when the kernel cannot resolve the path by itself.
std::optional<Result<Descriptor>> open_by_kernel(const Descriptor& folder,
                                                 std::string_view relative, int flags,
                                                 mode_t mode) {
  // Decided once per process.
  static const bool usable = kernel_has_openat2();
  if (always_walk || !usable) return std::nullopt;
  const std::string path(relative.empty() ? "." : relative);
  const long fd = call_openat2(folder.get(), path.c_str(), flags, mode);
  if (fd >= 0) return Descriptor(static_cast<int>(fd));
  if (walk_settles(errno)) return std::nullopt;
  return fail_with_errno();
}

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> components;
  for (const std::string_view component : split(path, '/')) {
    if (!component.empty() && component != ".") components.push_back(component);
  }
  return components;
}

void push_reversed(std::vector<std::string>& pending, std::string_view path) {
  const auto components = components_of(path);
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

std::optional<std::string> link_target(int directory, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t size = readlinkat(directory, name.c_str(), target.data(), target.size());
  if (size < 0 || static_cast<std::size_t>(size) == target.size()) return std::nullopt;
  target.resize(size);
  return target;
}

// Follows the path one component at a time from `folder`, every step with O_NOFOLLOW, and reads
// each link that it meets to decide by itself whether the link stays inside.
class BeneathWalk {
 public:
  BeneathWalk(std::span<const fs::path> folder_paths, std::string_view relative)
      : folder_components_(components_of(folder_paths.front().native())) {
    for (const fs::path& spelling : folder_paths) {
      spellings_.push_back(components_of(spelling.native()));
    }
    push_reversed(pending_, relative);
  }

  Result<Descriptor> open(const Descriptor& folder, int flags, mode_t mode) {
    Descriptor start(
        TEMP_FAILURE_RETRY(openat(folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!start) return fail_with_errno();
    chain_.push_back(std::move(start));
    while (!pending_.empty()) {
      std::string component = std::move(pending_.back());
      pending_.pop_back();
      if (component == "..") {
        if (chain_.size() > 1) {
          chain_.pop_back();
        } else {
          TRY(climb_back());
        }
        continue;
      }
      const bool last = pending_.empty();
      const int at = chain_.back().get();
      const int step_flags = last ? flags : O_PATH | O_DIRECTORY;
      Descriptor next(TEMP_FAILURE_RETRY(
          openat(at, component.c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC, mode)));
      // With O_PATH the link itself opens, and is followed unless the caller asked not to.
      const int refusal = next ? ELOOP : errno;
      const bool follows_link =
          next && last && (flags & (O_PATH | O_NOFOLLOW)) == O_PATH && is_link(next);
      if (next && !follows_link) {
        if (last) return next;
        chain_.push_back(std::move(next));
        continue;
      }
      const bool may_follow =
          (refusal == ELOOP || refusal == ENOTDIR) && !(last && (flags & O_NOFOLLOW) != 0);
      const auto target = may_follow ? link_target(at, component) : std::nullopt;
      if (!target) return fail(Error::from_errno(refusal));
      TRY(follow(*target));
    }
    // The path named a folder reached by "..", or the start itself.
    Descriptor reached(
        TEMP_FAILURE_RETRY(openat(chain_.back().get(), ".", flags | O_CLOEXEC, mode)));
    if (!reached) return fail_with_errno();
    return reached;
  }

 private:
  static bool is_link(const Descriptor& file) {
    struct stat status {};
    return fstat(file.get(), &status) == 0 && S_ISLNK(status.st_mode);
  }

  // Takes a ".." above the start, which is allowed only when the names after it lead straight
  // back in. The start is canonical, so the folders above it are no links.
  Result<void> climb_back() {
    std::size_t up = 1;
    for (; !pending_.empty() && pending_.back() == ".."; pending_.pop_back()) ++up;
    if (up > folder_components_.size() || pending_.size() < up) {
      return fail(Error::from_errno(EXDEV));
    }
    for (std::size_t index = folder_components_.size() - up; index < folder_components_.size();
         ++index) {
      if (pending_.back() != folder_components_[index]) return fail(Error::from_errno(EXDEV));
      pending_.pop_back();
    }
    return {};
  }

  Result<void> follow(std::string_view target) {
    if (++links_ > MAX_BENEATH_LINKS) return fail(Error::from_errno(ELOOP));
    if (!target.starts_with('/')) {
      push_reversed(pending_, target);
      return {};
    }
    const auto components = components_of(target);
    const auto leads_in = [&](const std::vector<std::string_view>& spelling) {
      return components.size() >= spelling.size() &&
             std::equal(spelling.begin(), spelling.end(), components.begin());
    };
    const auto spelling = std::ranges::find_if(spellings_, leads_in);
    if (spelling == spellings_.end()) return fail(Error::from_errno(EXDEV));
    chain_.resize(1);
    pending_.insert(pending_.end(), components.rbegin(), components.rend() - std::ssize(*spelling));
    return {};
  }

  std::vector<std::string_view> folder_components_;  // Of the canonical path.
  // Every path that names the folder, the canonical one first.
  std::vector<std::vector<std::string_view>> spellings_;
  std::vector<std::string> pending_;  // The components still to take, the next one last.
  std::vector<Descriptor> chain_;     // The folders from the start to where the walk is.
  int links_ = 0;
};

}  // namespace

Result<Descriptor> open_beneath(const Descriptor& folder, std::span<const fs::path> folder_paths,
                                std::string_view relative, int flags, mode_t mode) {
  if (relative.find('\0') != std::string_view::npos) return fail(Error::from_errno(EINVAL));
  if (folder_paths.empty()) return fail(Error::from_errno(EINVAL));
  if (auto opened = open_by_kernel(folder, relative, flags, mode)) return std::move(*opened);
  return BeneathWalk(folder_paths, relative).open(folder, flags, mode);
}

void walk_beneath_always(bool always) { always_walk = always; }

namespace {

bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  path.remove_prefix(1);
  return std::ranges::none_of(split(path, '/'), [](std::string_view component) {
    return component.empty() || component == "." || component == "..";
  });
}

}  // namespace

std::vector<fs::path> folder_spellings(fs::path canonical, const Descriptor& folder,
                                       const Environment& environment) {
  std::vector<fs::path> spellings{std::move(canonical)};
  const auto shown = environment.non_empty("PWD");
  struct stat named {};
  struct stat opened {};
  if (shown && is_plain_absolute(*shown) && *shown != spellings.front().native() &&
      ::stat(std::string(*shown).c_str(), &named) == 0 && ::fstat(folder.get(), &opened) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    spellings.emplace_back(std::string(*shown));
  }
  return spellings;
}

}  // namespace zelvane::inline base
