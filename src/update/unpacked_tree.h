#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace zelvane::update {

// Whether a name in an archive is relative and never climbs above the top.
bool stays_inside(const fs::path& name);

// Writes an archive's entries into a folder. An entry or a link that leads out of it fails with
// "trying to unpack outside of destination path: ...". Missing parents are created, and a later
// entry replaces an earlier one. Not thread-safe.
class UnpackedTree {
 public:
  struct Entry {
    fs::path name;
    std::optional<mode_t> mode;  // Set-id and sticky bits are dropped.
    std::optional<std::time_t> modified;
  };

  explicit UnpackedTree(fs::path root) : root_(std::move(root)) {}

  Result<void> add_directory(const Entry& entry);
  Result<void> add_file(const Entry& entry, std::string_view bytes);
  Result<void> add_symbolic_link(const fs::path& name, const fs::path& target);
  Result<void> add_hard_link(const fs::path& name, const fs::path& original);

  // Gives the folders their modes, which until now might have kept their files out.
  Result<void> finish() const;

 private:
  // Where `name` goes, with its parents in place.
  Result<fs::path> prepare(const fs::path& name) const;

  fs::path root_;
  std::map<fs::path, mode_t> directory_modes_;
};

}  // namespace zelvane::update
