#include "update/program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace zelvane::update {
namespace {

// As much of a file's start as the system reads to tell how to run it.
constexpr std::size_t PROGRAM_HEAD_BYTES = 256;

std::string read_head(const Descriptor& file) {
  std::array<char, PROGRAM_HEAD_BYTES> head{};
  const ssize_t read = ::pread(file.get(), head.data(), head.size(), 0);
  return {head.data(), read > 0 ? static_cast<std::size_t>(read) : 0};
}

// What a program must share with the one that runs to run beside it.
struct ElfKind {
  unsigned char file_class = ELFCLASSNONE;
  unsigned char byte_order = ELFDATANONE;
  std::uint16_t machine = EM_NONE;
};

// Whether `path` names a file that the system would run: a regular file, once its links are
// followed, that someone may execute.
bool is_runnable_file(const fs::path& path) {
  const auto status = file_status(path);
  return status && S_ISREG(status->st_mode) && (status->st_mode & 0111) != 0;
}

// The loader that a program names for the system to start it with, where it names one: it must be
// here, as the program cannot start without it (one built for another C library names its own).
template <typename ProgramHeader>
Result<void> check_loader(const Descriptor& file, std::uint64_t table, std::size_t count,
                          std::uint64_t size) {
  std::vector<ProgramHeader> headers(count);
  const std::size_t bytes = count * sizeof(ProgramHeader);
  if (::pread(file.get(), headers.data(), bytes, static_cast<off_t>(table)) !=
      static_cast<ssize_t>(bytes)) {
    return fail("its program headers cannot be read");
  }
  const auto loader = std::ranges::find(headers, std::uint32_t{PT_INTERP}, &ProgramHeader::p_type);
  if (loader == headers.end()) return {};
  // The bounds that the system holds the name to, with its closing NUL.
  constexpr std::uint64_t MOST_NAME_BYTES = PATH_MAX;
  if (loader->p_filesz < 2 || loader->p_filesz > MOST_NAME_BYTES) {
    return fail("the name of its loader is not one that the system reads");
  }
  if (loader->p_offset > size || loader->p_filesz > size - loader->p_offset) {
    return fail("the name of its loader lies past its end");
  }
  std::string name(loader->p_filesz, '\0');
  if (::pread(file.get(), name.data(), name.size(), static_cast<off_t>(loader->p_offset)) !=
      static_cast<ssize_t>(name.size())) {
    return fail("the name of its loader cannot be read");
  }
  if (name.back() != '\0') return fail("the name of its loader is not one that the system reads");
  name.resize(name.find('\0'));
  if (!is_runnable_file(name)) return fail("its loader {} does not exist here", name);
  return {};
}

// The running program is in this machine's byte order, so a file of the same order is read as is.
template <typename Header, typename ProgramHeader>
Result<void> check_elf_layout(const Descriptor& file, std::string_view head, std::uint64_t size) {
  if (head.size() < sizeof(Header) || size < sizeof(Header)) {
    return fail("its ELF header is cut short");
  }
  Header header{};
  std::memcpy(&header, head.data(), sizeof(Header));
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return fail("it is an ELF file of type {}, not a program", header.e_type);
  }
  // The bounds that the system's loader holds a program to.
  constexpr std::size_t MOST_PROGRAM_HEADERS = 65536 / sizeof(ProgramHeader);
  if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum < 1 ||
      header.e_phnum > MOST_PROGRAM_HEADERS) {
    return fail("its program headers are not those of a program");
  }
  const std::uint64_t table = std::uint64_t{header.e_phnum} * sizeof(ProgramHeader);
  if (header.e_phoff > size || table > size - header.e_phoff) {
    return fail("its program headers lie past its end");
  }
  return check_loader<ProgramHeader>(file, header.e_phoff, header.e_phnum, size);
}

Result<ElfKind> elf_kind(std::string_view head) {
  if (head.size() < sizeof(Elf64_Ehdr::e_ident) + 4) return fail("its ELF header is cut short");
  ElfKind kind{.file_class = static_cast<unsigned char>(head[EI_CLASS]),
               .byte_order = static_cast<unsigned char>(head[EI_DATA])};
  std::memcpy(&kind.machine, head.data() + offsetof(Elf64_Ehdr, e_machine), sizeof(kind.machine));
  return kind;
}

// Read once: it is the program that this process runs, whatever replaces its file.
const Result<ElfKind>& running_kind() {
  static const auto& kind = *new Result<ElfKind>([]() -> Result<ElfKind> {
    TRY(const Descriptor self, open_file("/proc/self/exe", O_RDONLY));
    return elf_kind(read_head(self)).wrapped("The running program's header cannot be read");
  }());
  return kind;
}

Result<void> check_elf(const Descriptor& file, std::string_view head, std::uint64_t size) {
  TRY(const ElfKind kind, elf_kind(head));
  TRY(const ElfKind running, running_kind());
  if (kind.file_class != running.file_class) {
    if (kind.file_class != ELFCLASS32 && kind.file_class != ELFCLASS64) {
      return fail("its ELF class {} is neither 32-bit nor 64-bit", kind.file_class);
    }
    const bool wide = kind.file_class == ELFCLASS64;
    return fail("it is a {} program, and this one is not", wide ? "64-bit" : "32-bit");
  }
  if (kind.byte_order != running.byte_order) return fail("its byte order is not this machine's");
  // The machine is read in the running program's order, which a file of another order fails.
  if (kind.machine != running.machine) {
    return fail("it is built for another processor (ELF machine {}, where this one is {})",
                kind.machine, running.machine);
  }
  return kind.file_class == ELFCLASS64 ? check_elf_layout<Elf64_Ehdr, Elf64_Phdr>(file, head, size)
                                       : check_elf_layout<Elf32_Ehdr, Elf32_Phdr>(file, head, size);
}

Result<void> check_script(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n')).substr(2);
  if (line.ends_with('\r')) {
    return fail("its #! line ends in a carriage return, which would be read as part of it");
  }
  const std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  const std::string_view interpreter = rest.substr(0, rest.find_first_of(" \t"));
  if (!interpreter.starts_with('/')) {
    return fail("its #! line names no interpreter by a full path");
  }
  if (!is_runnable_file(fs::path(interpreter))) {
    return fail("its interpreter {} does not exist here", interpreter);
  }
  return {};
}

}  // namespace

Result<void> check_runs_here(const Descriptor& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_with_errno();
  const std::string head = read_head(file);
  if (head.starts_with(ELFMAG)) {
    return check_elf(file, head, static_cast<std::uint64_t>(status.st_size));
  }
  if (head.starts_with("#!")) return check_script(head);
  return fail("it is neither an ELF program nor a script");
}

}  // namespace zelvane::update
