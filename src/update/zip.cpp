#include "update/zip.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "update/archive.h"
#include "update/decompress.h"
#include "update/deflate64.h"

// Offsets and sizes are those of the ZIP application note.
namespace zelvane::update {
namespace {

struct RecordType {
  std::string_view signature;
  std::size_t fixed_size;
  std::string_view name;
};

constexpr RecordType LOCAL_HEADER{ZIP_SIGNATURE, 30, "local file header"};
constexpr RecordType CENTRAL_HEADER{"PK\x01\x02", 46, "central directory header"};
constexpr RecordType DIRECTORY_END{"PK\x05\x06", 22, "central directory end"};
constexpr RecordType ZIP64_LOCATOR{"PK\x06\x07", 20, "zip64 locator"};
constexpr RecordType ZIP64_DIRECTORY_END{"PK\x06\x06", 56, "zip64 central directory end"};

constexpr std::uint16_t ZIP64_EXTRA_FIELD = 1;
constexpr std::uint32_t SEE_ZIP64_FIELD = 0xFFFFFFFF;
constexpr std::uint16_t ENCRYPTED_FLAG = 1;
constexpr std::uint8_t MADE_ON_DOS = 0;
constexpr std::uint8_t MADE_ON_UNIX = 3;
constexpr std::uint32_t DOS_READ_ONLY = 0x01;
constexpr std::uint32_t DOS_DIRECTORY = 0x10;

struct Method {
  std::uint16_t number;
  Result<std::string> (*decode)(std::string_view input, std::size_t size);
};

constexpr auto METHODS = std::to_array<Method>({
    {0,
     [](std::string_view input, std::size_t) -> Result<std::string> { return std::string(input); }},
    {8, decode_deflate},
    {9, decode_deflate64},
    {12, decode_bzip2},
    {14, decode_zip_lzma},
    {93, decode_zstd},
    {95, decode_xz},
});

struct Directory {
  std::uint64_t member_count;
  std::uint64_t offset;
};

struct Member {
  std::uint8_t made_on;
  std::uint16_t flags;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint64_t compressed_size;
  std::uint64_t size;
  std::uint32_t attributes;
  std::uint64_t header_offset;
  std::string_view name;
};

// As much of that range as exists.
std::string_view slice(std::string_view bytes, std::uint64_t offset,
                       std::uint64_t size = std::string_view::npos) {
  return offset < bytes.size() ? bytes.substr(offset, size) : std::string_view();
}

template <class Number>
Number number_at(std::string_view bytes, std::size_t offset) {
  const std::string_view digits = slice(bytes, offset, sizeof(Number));
  std::uint64_t number = 0;
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    number = number << 8 | static_cast<std::uint8_t>(*digit);
  }
  return static_cast<Number>(number);
}

// The record at `offset` and all that follows it.
Result<std::string_view> record_at(std::string_view zip, std::uint64_t offset,
                                   const RecordType& type) {
  const std::string_view record = slice(zip, offset);
  if (record.size() < type.fixed_size || !record.starts_with(type.signature)) {
    return fail("invalid Zip archive: Could not find {}", type.name);
  }
  return record;
}

Result<Directory> find_directory(std::string_view zip) {
  const std::size_t position =
      zip.rfind(DIRECTORY_END.signature, zip.size() - DIRECTORY_END.fixed_size);
  TRY(const auto end, record_at(zip, position, DIRECTORY_END));
  const auto locator = record_at(zip, position - ZIP64_LOCATOR.fixed_size, ZIP64_LOCATOR);
  if (!locator) {
    return Directory{number_at<std::uint16_t>(end, 10), number_at<std::uint32_t>(end, 16)};
  }
  TRY(const auto end64, record_at(zip, number_at<std::uint64_t>(*locator, 8), ZIP64_DIRECTORY_END));
  return Directory{number_at<std::uint64_t>(end64, 32), number_at<std::uint64_t>(end64, 48)};
}

// Numbers too large for the header follow in an extra field, in this order.
void widen_numbers(Member& member, std::string_view extra_fields) {
  while (!extra_fields.empty() && number_at<std::uint16_t>(extra_fields, 0) != ZIP64_EXTRA_FIELD) {
    extra_fields = slice(extra_fields, 4 + number_at<std::uint16_t>(extra_fields, 2));
  }
  std::size_t next = 4;
  for (std::uint64_t* number : {&member.size, &member.compressed_size, &member.header_offset}) {
    if (*number != SEE_ZIP64_FIELD) continue;
    *number = number_at<std::uint64_t>(extra_fields, next);
    next += sizeof *number;
  }
}

// Reads the directory's header at `offset`, and moves past it.
Result<Member> next_member(std::string_view zip, std::uint64_t& offset) {
  TRY(const auto header, record_at(zip, offset, CENTRAL_HEADER));
  const std::size_t name_size = number_at<std::uint16_t>(header, 28);
  const std::size_t extra_size = number_at<std::uint16_t>(header, 30);
  const std::size_t comment_size = number_at<std::uint16_t>(header, 32);
  Member member{.made_on = number_at<std::uint8_t>(header, 5),
                .flags = number_at<std::uint16_t>(header, 8),
                .method = number_at<std::uint16_t>(header, 10),
                .crc = number_at<std::uint32_t>(header, 16),
                .compressed_size = number_at<std::uint32_t>(header, 20),
                .size = number_at<std::uint32_t>(header, 24),
                .attributes = number_at<std::uint32_t>(header, 38),
                .header_offset = number_at<std::uint32_t>(header, 42),
                .name = slice(header, CENTRAL_HEADER.fixed_size, name_size)};
  widen_numbers(member, slice(header, CENTRAL_HEADER.fixed_size + name_size, extra_size));
  offset += CENTRAL_HEADER.fixed_size + name_size + extra_size + comment_size;
  return member;
}

std::optional<mode_t> permissions(const Member& member) {
  mode_t mode = 0;
  if (member.made_on == MADE_ON_UNIX) {
    mode = (member.attributes >> 16) & 0777;
  } else if (member.made_on == MADE_ON_DOS && member.attributes != 0) {
    mode = member.attributes & DOS_DIRECTORY ? 0775 : 0664;
    if (member.attributes & DOS_READ_ONLY) mode &= 0555;
  }
  return mode == 0 ? std::nullopt : std::optional(mode);
}

Result<const Method*> method_of(const Member& member) {
  if (member.flags & ENCRYPTED_FLAG) return fail("Password required to decrypt file");
  const auto* method = std::ranges::find(METHODS, member.method, &Method::number);
  if (method == METHODS.end()) return fail("Compression method not supported");
  if (member.size > MAX_RELEASE_BYTES) return fail(ErrorKind::TooLarge, "File is too large");
  return method;
}

Result<std::string> read_content(std::string_view zip, const Member& member, const Method& method) {
  TRY(const auto header, record_at(zip, member.header_offset, LOCAL_HEADER));
  const std::size_t start = LOCAL_HEADER.fixed_size + number_at<std::uint16_t>(header, 26) +
                            number_at<std::uint16_t>(header, 28);
  TRY(std::string content, method.decode(slice(header, start, member.compressed_size), member.size)
                               .prefixed("invalid Zip archive"));
  const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
  if (content.size() != member.size || crc != member.crc) return fail("Invalid checksum");
  return content;
}

// A link is stored as a file that holds its target, marked as a link in the Unix attributes.
bool is_symbolic_link(const Member& member) {
  return member.made_on == MADE_ON_UNIX && S_ISLNK(member.attributes >> 16);
}

Result<void> unpack_member(std::string_view zip, const Member& member, UnpackedTree& tree) {
  TRY(const Method* method, method_of(member).prefixed("unsupported Zip archive"));
  const UnpackedTree::Entry entry{member.name, permissions(member)};
  if (member.name.find('\0') != std::string_view::npos || !stays_inside(entry.name)) return {};
  if (member.name.ends_with('/')) return tree.add_directory(entry);
  TRY(const std::string content, read_content(zip, member, *method));
  if (is_symbolic_link(member)) {
    if (content.find('\0') != std::string::npos) {
      return fail("invalid Zip archive: a link's target");
    }
    return tree.add_symbolic_link(entry.name, content);
  }
  return tree.add_file(entry, content);
}

}  // namespace

Result<void> unpack_zip(std::string_view bytes, UnpackedTree& tree) {
  TRY(const Directory directory, find_directory(bytes));
  std::uint64_t offset = directory.offset;
  for (std::uint64_t index = 0; index < directory.member_count; ++index) {
    TRY(const Member member, next_member(bytes, offset));
    TRY(unpack_member(bytes, member, tree));
  }
  return {};
}

}  // namespace zelvane::update
