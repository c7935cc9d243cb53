#pragma once

#include <string_view>

#include "update/unpacked_tree.h"

namespace zelvane::update {

// Keeps permissions, the times of files, and links; not owners or extended attributes.
Result<void> unpack_tar_gz(std::string_view bytes, UnpackedTree& tree);

}  // namespace zelvane::update
