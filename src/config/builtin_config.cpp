#include "config/builtin_config.h"

#include "base/toml.h"

namespace zelvane::config {
namespace {

constexpr char DOCUMENT[] =
#include "config/Config.toml.inc"
    ;

Result<std::shared_ptr<const BuiltinConfig>> read_embedded_document() {
  TRY(auto content, parse_builtin_config(DOCUMENT).wrapped("Failed to parse embedded Config.toml"));
  return std::make_shared<const BuiltinConfig>(std::move(content));
}

}  // namespace

Result<BuiltinConfig> parse_builtin_config(std::string_view document) {
  return read_toml_text<BuiltinConfig>(document);
}

Result<std::shared_ptr<const BuiltinConfig>> builtin_config() {
  static const auto& embedded = *new auto(read_embedded_document());
  return embedded;
}

}  // namespace zelvane::config
