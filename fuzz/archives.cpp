#include <zlib.h>

#include <algorithm>
#include <numeric>

#include "base/text.h"
#include "targets.h"
#include "update/archive.h"
#include "update/decompress.h"
#include "update/deflate64.h"
#include "update/unpacked_tree.h"

namespace zelvane::fuzz {
namespace {

constexpr std::size_t MAX_DECODED_BYTES = 1 << 20;

// Lets `unpack` fill an empty folder, and checks that nothing lies or leads outside it.
template <class Unpack>
void check_confined(Unpack unpack) {
  const fs::path outer = sandbox().workspace();
  const fs::path target = outer / "destination";
  fs::create_directory(target);
  unpack(target);

  require(std::ranges::distance(fs::directory_iterator(outer)) == 1,
          "nothing appears beside the destination");
  std::error_code problem;
  for (fs::recursive_directory_iterator entry(target, problem), end; entry != end;
       entry.increment(problem)) {
    if (!entry->is_symlink(problem)) continue;
    const fs::path real = fs::canonical(entry->path(), problem);
    require(problem || update::stays_inside(real.lexically_relative(target)), "no link leads out");
  }
  fs::remove_all(target);
}

void extract(std::string_view bytes, update::ArchiveFormat format) {
  check_confined([&](const fs::path& target) {
    std::ignore = update::extract_update_archive(bytes, format, target);
  });
}

// Without its checksum, a changed header would be refused before any of its fields is read. The
// size of a sparse file is kept small, as one within the limit takes seconds to write.
std::string with_mended_headers(std::string tar) {
  constexpr std::size_t BLOCK = 512, CHECKSUM = 148, CHECKSUM_SIZE = 8, MAGIC = 257;
  constexpr std::size_t SPARSE_SIZE = 483, HIGH_DIGITS = 6;
  for (std::size_t at = 0; at + BLOCK <= tar.size(); at += BLOCK) {
    if (tar.compare(at + MAGIC, 5, "ustar") != 0) continue;
    if (tar[at + SPARSE_SIZE]) tar.replace(at + SPARSE_SIZE, HIGH_DIGITS, HIGH_DIGITS, '0');
    tar.replace(at + CHECKSUM, CHECKSUM_SIZE, CHECKSUM_SIZE, ' ');
    const auto* header = reinterpret_cast<const unsigned char*>(&tar[at]);
    tar.replace(at + CHECKSUM, 6,
                fmt::format("{:06o}", std::accumulate(header, header + BLOCK, 0)));
  }
  return tar;
}

std::string gzipped(std::string bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_NO_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(bytes.data());
  stream.avail_in = bytes.size();
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = packed.size();
  deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// A line is a letter for the kind of entry, its name, and what a link points to.
Result<void> add_entry(std::string_view line, update::UnpackedTree& tree) {
  auto words = split(line.substr(0, line.find('\0')), ' ');
  words.resize(3);
  if (words[0] == "d") return tree.add_directory({words[1], 0});
  if (words[0] == "s") return tree.add_symbolic_link(words[1], words[2]);
  if (words[0] == "h") return tree.add_hard_link(words[1], words[2]);
  return tree.add_file({words[1], 0644, 0}, words[2]);
}

}  // namespace

void zip(std::string_view bytes) { extract(bytes, update::ArchiveFormat::Zip); }

void deflate64(std::string_view bytes) {
  const auto decoded = update::decode_deflate64(bytes, MAX_DECODED_BYTES);
  require(!decoded || decoded->size() <= MAX_DECODED_BYTES, "the limit is kept");
  // The formats differ only in the longest match, so zlib is the judge of anything shorter.
  const auto expected = update::decode_deflate(bytes, 257);
  require(!expected || (decoded && *decoded == *expected), "plain deflate reads as in zlib");
}

void tar_gz(std::string_view bytes) {
  extract(gzipped(with_mended_headers(std::string(bytes))), update::ArchiveFormat::TarGz);
}

// Entries without a container around them, which reaches chains of links much sooner.
void unpacked_tree(std::string_view bytes) {
  constexpr std::size_t MAX_BYTES = 256;
  check_confined([&](const fs::path& target) {
    update::UnpackedTree tree(target);
    for (const auto line : split_lines(bytes.substr(0, MAX_BYTES))) {
      if (!add_entry(line, tree)) return;
    }
    std::ignore = tree.finish();
  });
}

}  // namespace zelvane::fuzz
