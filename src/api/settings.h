#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/fields.h"

// The user's runtime choices, and what a front end asks before it starts.
namespace zelvane::api {

struct CoreConfigBootstrapState {
  bool needs_welcome_wizard = true;
  std::optional<std::string> runtime_language;

  static constexpr auto fields() {
    using Self = CoreConfigBootstrapState;
    return std::tuple{field("needsWelcomeWizard", &Self::needs_welcome_wizard),
                      field("runtimeLanguage", &Self::runtime_language)};
  }
};

// A blank language is ignored.
Result<void> set_language(const std::string& language, const Context& context);
Result<void> set_code_highlight_theme(const std::string& theme, const Context& context);
Result<void> set_code_diff_theme(const std::string& theme, const Context& context);
Result<void> set_mermaid_preview_enabled(bool enabled, const Context& context);
Result<void> set_welcome_wizard_done(bool done, const Context& context);
// Accepted for the front ends that call it; there is no such setting.
void set_banner_theme(const std::string& theme);

// "provider id:model id".
Result<std::optional<std::string>> get_default_model(const Context& context);
// Writes neither configuration file.
CoreConfigBootstrapState get_config_bootstrap_state(const Context& context);
std::string get_log_dir(const Context& context);

}  // namespace zelvane::api
