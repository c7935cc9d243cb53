#include "config/config_files.h"

#include "base/record.h"
#include "base/text.h"
#include "config/paths.h"

namespace zelvane::config {
namespace {

template <class Content>
ConfigFile<Content> read_config_file(const fs::path& path) {
  const auto text = read_text_file(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return {path, FileState::Missing};
    // Bytes that are not text were read, and are as damaged as text that does not parse.
    if (text.error().is(ErrorKind::Malformed)) {
      return {path, FileState::Malformed, {}, text.error()};
    }
    return {path, FileState::Unreadable, {}, std::nullopt, text.error()};
  }
  auto content = read_json_text<Content>(*text);
  if (content) return {path, FileState::Parsed, std::move(*content)};
  return {path, is_blank(*text) ? FileState::Blank : FileState::Malformed, {}, content.error()};
}

}  // namespace

template <class Content>
std::optional<Error> ConfigFile<Content>::problem() const {
  const std::optional<Error>& cause = read_error ? read_error : parse_error;
  if (!is_unusable() || !cause) return std::nullopt;
  return cause->prefixed(fmt::format("Could not read {}", path_text(path)));
}

template struct ConfigFile<UserOverrideConfig>;
template struct ConfigFile<RuntimeConfig>;

ConfigFile<UserOverrideConfig> read_user_config(const Environment& environment) {
  return read_config_file<UserOverrideConfig>(user_config_path(environment));
}

ConfigFile<RuntimeConfig> read_runtime_config(const Environment& environment) {
  return read_config_file<RuntimeConfig>(runtime_config_path(environment));
}

}  // namespace zelvane::config
