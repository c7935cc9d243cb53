/*
 * Keeps each choice as an optional, so that one never made can be told from one set to false, an
 * empty text or an empty list. `fields()` ties every member to its key, and the defaulted
 * comparison covers the same members. Normalising touches the two default ids alone.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"

namespace zelvane::config {

// The choices a user makes while using the product: the content of zelvane-runtime.json. Change
// them through `update_runtime_config`.
struct RuntimeConfig {
  std::optional<std::string> code_highlight_theme;
  std::optional<std::string> code_diff_theme;
  // Three states: unset, on and off. Test for a value before reading it, as an optional that holds
  // false is itself true in a condition.
  std::optional<bool> mermaid_preview_enabled;
  std::optional<std::string> default_provider_id;
  std::optional<std::string> default_model_id;
  std::optional<std::string> language;
  std::optional<bool> is_welcome_wizard_done;
  std::optional<std::vector<std::string>> disabled_skills;
  std::optional<std::string> default_rule_id;

  bool operator==(const RuntimeConfig&) const = default;

  static constexpr std::string_view NAME = "RuntimeConfig";
  // A new member needs an entry here as well, or it has no key.
  static constexpr auto fields() {
    using Self = RuntimeConfig;
    return std::tuple{field("code_highlight_theme", &Self::code_highlight_theme),
                      field("code_diff_theme", &Self::code_diff_theme),
                      field("mermaid_preview_enabled", &Self::mermaid_preview_enabled),
                      field("default_provider_id", &Self::default_provider_id),
                      field("default_model_id", &Self::default_model_id),
                      field("language", &Self::language),
                      field("is_welcome_wizard_done", &Self::is_welcome_wizard_done),
                      field("disabled_skills", &Self::disabled_skills),
                      field("default_rule_id", &Self::default_rule_id)};
  }
};

// Trims the two default ids, and unsets a blank one.
void normalize_runtime_defaults(RuntimeConfig& settings);

}  // namespace zelvane::config
