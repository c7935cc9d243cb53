#include "update/archive.h"

#include "update/decompress.h"
#include "update/tar.h"
#include "update/unpacked_tree.h"
#include "update/zip.h"

namespace zelvane::update {

std::optional<ArchiveFormat> archive_format(std::string_view bytes, std::string_view url) {
  if (bytes.starts_with(ZIP_SIGNATURE)) return ArchiveFormat::Zip;
  if (bytes.starts_with(GZIP_SIGNATURE)) return ArchiveFormat::TarGz;
  // A query may name anything, as in "?file=app.zip" before a bare executable.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.ends_with(".zip")) return ArchiveFormat::Zip;
  if (path.ends_with(".tar.gz") || path.ends_with(".tgz")) return ArchiveFormat::TarGz;
  return std::nullopt;
}

Result<void> extract_update_archive(std::string_view bytes, ArchiveFormat format,
                                    const fs::path& target) {
  UnpackedTree tree(target);
  TRY(format == ArchiveFormat::Zip ? unpack_zip(bytes, tree) : unpack_tar_gz(bytes, tree));
  return tree.finish();
}

}  // namespace zelvane::update
