#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace zelvane::update {

// A release is held in memory. This bounds the download, and each piece that is decompressed.
inline constexpr std::size_t MAX_RELEASE_BYTES = std::size_t{2} << 30;

enum class ArchiveFormat { Zip, TarGz };

// By the first bytes, or else by the end of the address's path. Nothing for a bare executable.
std::optional<ArchiveFormat> archive_format(std::string_view bytes, std::string_view url);

// Unpacks into the empty folder `target`, and never writes outside it. After a failure the folder
// holds what came before.
Result<void> extract_update_archive(std::string_view bytes, ArchiveFormat format,
                                    const fs::path& target);

}  // namespace zelvane::update
