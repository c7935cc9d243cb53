#pragma once

#include <string_view>
#include <system_error>

#include "base/files.h"

// The steps that unpacking and installing share. None follows a link in a path's last component.
namespace zelvane::update {

fs::file_type type_of(const fs::path& path);

// Does nothing when the file is missing, is a folder or cannot be removed.
void remove_file(const fs::path& path);

// Takes the place of whatever file or link has that name.
Result<void> write_new_file(const fs::path& path, std::string_view bytes);

}  // namespace zelvane::update
