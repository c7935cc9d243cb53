/*
 * Lists folders and walks the files below a start path, handing each one to a visitor. A call to
 * walk_files first makes sure that the start can be read, then recurses through walk, which
 * filters the entries of read_directory. Trouble with the start fails the call, while a folder
 * further down that cannot be entered is noted in SkippedFolders and the walk goes on.
 */
#include "tools/builtin/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/function.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::tools {
namespace {

fs::file_type type_of(const std::optional<struct stat>& status) {
  using enum fs::file_type;
  constexpr std::pair<mode_t, fs::file_type> TYPES[] = {
      {S_IFREG, regular}, {S_IFDIR, directory}, {S_IFLNK, symlink},  {S_IFIFO, fifo},
      {S_IFSOCK, socket}, {S_IFBLK, block},     {S_IFCHR, character}};
  if (!status) return not_found;
  for (const auto& [mode, type] : TYPES) {
    // The type bits are a number and not separate flags, so they are compared whole. On Linux a
    // socket also has the bit of a regular file set.
    if ((status->st_mode & S_IFMT) == mode) return type;
  }
  return unknown;
}

fs::file_type type_of(const dirent& entry, DIR* listing) {
  if (entry.d_type == DT_REG) return fs::file_type::regular;
  if (entry.d_type == DT_DIR) return fs::file_type::directory;
  if (entry.d_type == DT_LNK) return fs::file_type::symlink;
  // Some file systems tell no type in a listing.
  struct stat status {};
  // Not following links matches the DT_LNK case above: a link is reported as a link, not as its
  // target. If the call fails, the type becomes not_found, which walk passes over.
  const bool examined = fstatat(dirfd(listing), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  return type_of(examined ? std::optional(status) : std::nullopt);
}

bool walk_filter(const DirectoryEntry& entry) {
  if (entry.name.starts_with('.') && is_valid_utf8(entry.name)) return false;
  // These names are left out only as folders. A regular file called "target" is still visited.
  return entry.type != fs::file_type::directory ||
         !is_one_of(entry.name,
                    {"dev", "sys", "run", "proc", "target", "__pycache__", "node_modules"});
}

// A folder whose mode lets it be listed but not searched gives names whose files cannot be
// reached, not even to learn their type.
Result<void> check_search_permission(const Descriptor& folder) {
  // Looking up "." inside the folder needs search permission on it, while O_PATH needs no read
  // permission, so this tests just the one right.
  const int found = openat(folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (found < 0) return fail(Error::from_errno(errno));
  ::close(found);
  return {};
}

// The entries of a folder that is both listed and searched.
Result<std::vector<DirectoryEntry>> enter_folder(const WorkspaceFiles& files,
                                                 const std::string& path) {
  TRY(const Descriptor folder, files.open(path, O_PATH | O_DIRECTORY));
  TRY(check_search_permission(folder));
  return read_directory(files, path);
}

// The recursion is bounded by the longest path that the system will open.
Result<bool> walk(const WorkspaceFiles& files, const std::string& path, fs::file_type type,
                  const WalkVisitor& visit, SkippedFolders& skipped, const Context& context) {
  TRY(context.check());
  // An entry that vanished or could not be examined is passed over, and true lets the walk
  // continue with the next.
  if (type == fs::file_type::not_found || type == fs::file_type::none) return true;
  // A symbolic link found in a listing goes to the visitor as a link and is not entered, so links
  // cannot lead the walk in circles.
  if (type != fs::file_type::directory) return visit(path, type);
  auto entries = enter_folder(files, path);
  if (!entries) {
    // A folder removed since it was listed holds nothing to report.
    if (!entries.error().is(ErrorKind::NotFound)) skipped.add(path, entries.error());
    return true;
  }
  for (const DirectoryEntry& entry : *entries) {
    if (!walk_filter(entry)) continue;
    TRY(const bool goes_on,
        walk(files, join_path(path, entry.name), entry.type, visit, skipped, context));
    // A visitor that answers false stops the whole walk: each level passes the false up without
    // looking at its remaining entries.
    if (!goes_on) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<DirectoryEntry>> read_directory(const WorkspaceFiles& files,
                                                   const fs::path& directory) {
  std::vector<DirectoryEntry> entries;
  TRY(Descriptor folder, files.open(directory, O_RDONLY | O_DIRECTORY));
  DIR* const listing = fdopendir(folder.get());
  // The descriptor still belongs to folder at this point, which is why release comes only after
  // fdopendir has succeeded. Releasing it earlier would leak it here.
  if (!listing) return fail(Error::from_errno(errno));
  // The listing owns the descriptor from now on.
  std::ignore = folder.release();
  const ScopeExit close_listing([&] { closedir(listing); });
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread has this listing.
  while (const dirent* entry = readdir(listing)) {
    if (is_one_of(entry->d_name, {".", ".."})) continue;
    entries.push_back({entry->d_name, type_of(*entry, listing)});
  }
  return entries;
}

std::string join_path(std::string_view directory, std::string_view name) {
  return std::string(directory).append(directory.ends_with('/') ? "" : "/").append(name);
}

// Without a slash, rfind gives npos, and npos + 1 is 0, so the whole path is returned. A path that
// ends in a slash gives an empty name.
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// For "/w/src/a" below "/w" this gives "src/a". The slash is removed separately because the
// directory may or may not end in one.
std::string relative_text(std::string_view path, std::string_view directory) {
  if (path.starts_with(directory)) path.remove_prefix(directory.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  return repair_utf8(std::string(path));
}

Result<void> check_searchable(const WorkspaceFiles& files, const fs::path& start) {
  const auto refused = [&](const Error& error) {
    if (error.is(ErrorKind::NotFound)) {
      return fail(ErrorKind::NotFound, "Path does not exist: {}", path_text(start));
    }
    return fail(error.prefixed(fmt::format("Failed to search '{}'", path_text(start))));
  };
  // O_PATH finds the type without reading and without waiting on a FIFO.
  auto found = files.open(start, O_PATH);
  if (!found) return refused(found.error());
  struct stat status {};
  if (fstat(found->get(), &status) != 0) return refused(Error::from_errno(errno));
  // A folder must be listed, a file read; a FIFO is read by whatever searches it.
  if (S_ISFIFO(status.st_mode)) return {};
  // O_NOCTTY keeps a terminal given as the start from becoming the controlling terminal of the
  // process.
  const int flags = S_ISDIR(status.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NOCTTY;
  const auto readable = files.open(start, flags | O_NONBLOCK);
  if (!readable) return refused(readable.error());
  if (S_ISDIR(status.st_mode)) {
    if (auto searchable = check_search_permission(*readable); !searchable) {
      return refused(searchable.error());
    }
  }
  return {};
}

void SkippedFolders::add(std::string path, const Error& reason) {
  // Counts every folder but keeps only the first reason and at most MAX_NAMED paths, so the note
  // stays short however many folders fail.
  if (count_++ == 0) first_reason_ = reason.message();
  if (named_.size() < MAX_NAMED) named_.push_back(std::move(path));
}

std::string SkippedFolders::note(std::string_view start) const {
  if (count_ == 0) return {};
  std::vector<std::string> shown;
  shown.reserve(named_.size());
  for (const std::string& path : named_) shown.push_back(relative_text(path, start) + "/");
  const std::string_view noun = count_ == 1 ? "folder" : "folders";
  const std::string reason = first_reason_.empty() ? "" : fmt::format(" ({})", first_reason_);
  // More folders counted than named means that the list is incomplete, and the wording says so.
  if (count_ > named_.size()) {
    return fmt::format("Could not search {} {}{}, among them: {}", count_, noun, reason,
                       join(shown, ", "));
  }
  return fmt::format("Could not search {} {}{}: {}", count_, noun, reason, join(shown, ", "));
}

Result<SkippedFolders> walk_files(const WorkspaceFiles& files, const fs::path& start,
                                  const WalkVisitor& visit, const Context& context) {
  TRY(check_searchable(files, start));
  SkippedFolders skipped;
  // The start itself does not pass through walk_filter, so a start called node_modules is
  // searched. The bool of walk is dropped: a walk stopped by its visitor also returns the skipped
  // folders.
  TRY(walk(files, start.native(), type_of(files.status(start)), visit, skipped, context));
  return skipped;
}

}  // namespace zelvane::tools
