#include "config/device_id.h"

#include <tuple>

#include "base/random.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

constexpr std::size_t ID_LENGTH = 32;

// The file's text when it has the length of an id, whatever its characters are.
std::optional<std::string> read_candidate(const fs::path& path) {
  std::string text = to_lower(trim(read_text_file(path).value_or("")));
  if (text.size() != ID_LENGTH) return std::nullopt;
  return text;
}

bool is_hexadecimal(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string new_device_id(std::span<const std::string_view> machine_id_files) {
  for (const std::string_view path : machine_id_files) {
    const auto machine_id = read_candidate(path);
    if (!machine_id) continue;
    if (is_hexadecimal(*machine_id)) return *machine_id;
    break;
  }
  return replace_all(random_uuid(), "-", "");
}

Result<void> write_device_id(const fs::path& path, std::string_view id) {
  TRY(ensure_parent_dir(path));
  return write_file_atomically(path, id, 0666);
}

}  // namespace

std::string load_device_id(const Environment& environment,
                           std::span<const std::string_view> machine_id_files) {
  const fs::path path = app_dir(AppDirKind::Config, environment) / "device_id";
  if (const auto stored = read_candidate(path); stored && is_hexadecimal(*stored)) return *stored;
  std::string id = new_device_id(machine_id_files);
  // If it cannot be stored, the next call works it out again.
  std::ignore = write_device_id(path, id);
  return id;
}

}  // namespace zelvane::config
