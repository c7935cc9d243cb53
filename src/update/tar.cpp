#include "update/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "update/archive.h"
#include "update/decompress.h"

namespace zelvane::update {
namespace {

std::string_view text_or_empty(const char* text) { return text ? text : ""; }

Failure reader_failure(archive* reader) {
  return fail("failed to iterate over archive: {}", text_or_empty(archive_error_string(reader)));
}

Result<std::string> read_content(archive* reader, archive_entry* header) {
  // A sparse file's holes take no room in the archive, so a tiny one can state any size.
  const auto size = static_cast<std::uint64_t>(archive_entry_size(header));
  if (size > MAX_RELEASE_BYTES) return fail(ErrorKind::TooLarge, "file is too large");
  std::string content;
  char block[32768];
  while (const la_ssize_t count = archive_read_data(reader, block, sizeof block)) {
    if (count < 0) return reader_failure(reader);
    content.append(block, count);
    if (content.size() > size) return fail("file is longer than its header says");
  }
  return content;
}

Result<void> unpack_entry(archive* reader, archive_entry* header, UnpackedTree& tree) {
  const UnpackedTree::Entry entry{text_or_empty(archive_entry_pathname(header)),
                                  archive_entry_perm(header), archive_entry_mtime(header)};
  if (const char* original = archive_entry_hardlink(header)) {
    return tree.add_hard_link(entry.name, original);
  }
  switch (archive_entry_filetype(header)) {
    case AE_IFDIR:
      return tree.add_directory(entry);
    case AE_IFLNK:
      return tree.add_symbolic_link(entry.name, text_or_empty(archive_entry_symlink(header)));
    default:
      TRY(const std::string content, read_content(reader, header));
      return tree.add_file(entry, content);
  }
}

}  // namespace

Result<void> unpack_tar_gz(std::string_view bytes, UnpackedTree& tree) {
  // libarchive's own gzip filter does not check the stream's CRC.
  TRY(const std::string tar,
      decode_gzip(bytes, MAX_RELEASE_BYTES).prefixed("failed to iterate over archive"));
  const std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), tar.data(), tar.size()) != ARCHIVE_OK) {
    return reader_failure(reader.get());
  }
  for (;;) {
    archive_entry* header = nullptr;
    const int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) return {};
    // The host sets no locale, so a name beyond ASCII brings a warning. Its bytes are kept.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return reader_failure(reader.get());
    TRY(unpack_entry(reader.get(), header, tree));
  }
}

}  // namespace zelvane::update
