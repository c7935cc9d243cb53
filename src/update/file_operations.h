#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "base/files.h"

// The steps that unpacking and installing share. None follows a link in a path's last component.
namespace zelvane::update {

fs::file_type type_of(const fs::path& path);

// A file told apart from every other by its device and inode, which stay its own when its name is
// removed or given to another file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Of the file that `path` leads to through its links.
std::optional<FileId> file_id(const fs::path& path);
// Of what `path` names, a link itself if it is one.
std::optional<FileId> own_file_id(const fs::path& path);

// Whether `path` lies beneath `folder`, compared part by part as written.
bool is_within(const fs::path& path, const fs::path& folder);

// Does nothing when the file is missing, is a folder or cannot be removed.
void remove_file(const fs::path& path);

// Takes the place of whatever file or link has that name.
Result<void> write_new_file(const fs::path& path, std::string_view bytes);

}  // namespace zelvane::update
