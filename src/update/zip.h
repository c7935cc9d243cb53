#pragma once

#include <string_view>

#include "update/unpacked_tree.h"

namespace zelvane::update {

inline constexpr std::string_view ZIP_SIGNATURE = "PK\x03\x04";

// Reads members that are stored or compressed with deflate, deflate64, bzip2, LZMA, zstd or xz, and
// refuses encrypted ones. A member whose name leads out of the tree is skipped, and a symbolic link
// becomes a file that holds its target.
//
// The container is read here because libarchive neither decodes deflate64 nor hands over the
// compressed bytes.
Result<void> unpack_zip(std::string_view bytes, UnpackedTree& tree);

}  // namespace zelvane::update
