#include "update/unpacked_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "update/file_operations.h"

namespace zelvane::update {
namespace {

constexpr mode_t PERMISSION_BITS = 0777;

Failure outside(const fs::path& name) {
  return fail("trying to unpack outside of destination path: {}", path_text(name));
}

}  // namespace

bool stays_inside(const fs::path& name) {
  const fs::path normal = name.lexically_normal();
  return normal.is_relative() && (normal.empty() || *normal.begin() != "..");
}

Result<void> UnpackedTree::add_directory(const Entry& entry) {
  TRY(const fs::path path, prepare(entry.name));
  TRY(make_directories(path));
  if (entry.mode) directory_modes_[path] = *entry.mode;
  return {};
}

Result<void> UnpackedTree::add_file(const Entry& entry, std::string_view bytes) {
  TRY(const fs::path path, prepare(entry.name));
  TRY(write_new_file(path, bytes));
  if (entry.mode && ::chmod(path.c_str(), *entry.mode & PERMISSION_BITS) != 0) {
    return fail_with_errno();
  }
  if (entry.modified) {
    const timespec times[] = {{*entry.modified, 0}, {*entry.modified, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail_with_errno();
  }
  return {};
}

// A normal path has its ".." only at the start, so it can climb no further than it seems to, even
// through other links. Judging each link from the folder it really lies in is therefore enough.
Result<void> UnpackedTree::add_symbolic_link(const fs::path& name, const fs::path& target) {
  TRY(const fs::path path, prepare(name));
  std::error_code problem;
  const fs::path real_parent = fs::relative(path.parent_path(), root_, problem);
  TRY(to_result(problem));
  if (!stays_inside(real_parent / target)) return outside(name);

  remove_file(path);
  fs::create_symlink(target.lexically_normal(), path, problem);
  return to_result(problem);
}

Result<void> UnpackedTree::add_hard_link(const fs::path& name, const fs::path& original) {
  TRY(const fs::path path, prepare(name));
  const fs::path source = root_ / original.lexically_normal();
  // A second name for a symbolic link could lie nearer the top, and lead out from there.
  if (!stays_inside(original) || type_of(source) == fs::file_type::symlink) return outside(name);
  if (source == path) return {};

  remove_file(path);
  std::error_code problem;
  fs::create_hard_link(source, path, problem);
  return to_result(problem);
}

Result<void> UnpackedTree::finish() const {
  // The owner must still be able to move the files out and to remove the folder.
  for (const auto& [path, mode] : directory_modes_) {
    if (::chmod(path.c_str(), (mode & PERMISSION_BITS) | S_IRWXU) != 0) return fail_with_errno();
  }
  return {};
}

Result<fs::path> UnpackedTree::prepare(const fs::path& name) const {
  if (!stays_inside(name)) return outside(name);
  fs::path path = root_ / name.lexically_normal();
  TRY(make_directories(path.parent_path()));
  return path;
}

}  // namespace zelvane::update
