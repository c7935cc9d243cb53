/*
 * Stores the user's runtime choices one field at a time, and answers what a front end asks before
 * it has a session. Setters that store something end in `set`, and texts pass through `set_text`
 * first, which refuses control characters. The default model comes from the loaded configuration,
 * where a failure is an error. The bootstrap state never fails: it works with whatever could be
 * read and falls back to showing the wizard.
 */
#include "api/settings.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "config/config_files.h"
#include "config/paths.h"
#include "store/session_store.h"

namespace zelvane::api {
namespace {

using config::RuntimeConfig;

// The member pointer names the field, so one template serves both texts and switches. The update
// gets the current settings and touches that field alone.
template <class Value>
Result<void> set(std::optional<Value> RuntimeConfig::*setting, const Value& value,
                 const Context& context) {
  return config::update_runtime_config([&](RuntimeConfig& settings) { settings.*setting = value; },
                                       context.environment());
}

// A setting of text goes out in a header of the welcome request, which can carry no control
// character; one that holds a line break would fail every fetch.
Result<void> set_text(std::optional<std::string> RuntimeConfig::*setting, std::string_view name,
                      const std::string& value, const Context& context) {
  // `next_char` moves `offset` past the whole character, so `start` keeps where it began for the
  // message. In "da\nrk" the loop stops with `start` at 2. An empty text skips the loop and is
  // stored as it is.
  for (std::size_t offset = 0; offset < value.size();) {
    const std::size_t start = offset;
    if (is_control_char(next_char(value, offset))) {
      return fail("{} may not hold a control character ({})", name, describe_char_at(value, start));
    }
  }
  return set(setting, value, context);
}

// A configuration with no provider list gives false, and so does a list without a usable entry.
bool has_user_provider(const Context& context) {
  const auto providers = config::read_user_config(context.environment()).content.providers;
  return providers && std::ranges::any_of(*providers, config::is_usable);
}

// Takes a copy, because normalizing changes the settings and the caller goes on using its own.
// Both ids must be there afterwards; a provider without a model does not count.
bool has_default_model(RuntimeConfig settings) {
  config::normalize_runtime_defaults(settings);
  return settings.default_provider_id && settings.default_model_id;
}

// If the listing fails, the answer is false, just as for an empty store.
bool has_saved_session(const Context& context) {
  const auto sessions = store::list_sessions_from_db(context);
  return sessions && !sessions->empty();
}

}  // namespace

Result<void> set_language(const std::string& language, const Context& context) {
  // What gets stored is the text that `non_blank` gives back. Without one, the call succeeds and
  // writes nothing.
  const auto trimmed = non_blank(language);
  return trimmed ? set_text(&RuntimeConfig::language, "language", *trimmed, context)
                 : Result<void>();
}

Result<void> set_code_highlight_theme(const std::string& theme, const Context& context) {
  // Unlike the language, an empty theme is not skipped: it replaces the stored one.
  return set_text(&RuntimeConfig::code_highlight_theme, "code_highlight_theme", theme, context);
}

Result<void> set_code_diff_theme(const std::string& theme, const Context& context) {
  return set_text(&RuntimeConfig::code_diff_theme, "code_diff_theme", theme, context);
}

Result<void> set_mermaid_preview_enabled(bool enabled, const Context& context) {
  return set(&RuntimeConfig::mermaid_preview_enabled, enabled, context);
}

// The flag alone does not keep the wizard away: `get_config_bootstrap_state` also looks for some
// trace of a setup.
Result<void> set_welcome_wizard_done(bool done, const Context& context) {
  return set(&RuntimeConfig::is_welcome_wizard_done, done, context);
}

void set_banner_theme(const std::string&) {}

Result<std::optional<std::string>> get_default_model(const Context& context) {
  TRY(const auto loaded, config::load_config(context.environment()).prefixed(config::LOAD_FAILURE));
  const RuntimeConfig& settings = loaded.runtime;
  // Half a default is no default: one id without the other gives an empty result, not an error.
  // With "p1" and "m1" the answer is "p1:m1".
  if (!settings.default_provider_id || !settings.default_model_id) return std::nullopt;
  return fmt::format("{}:{}", *settings.default_provider_id, *settings.default_model_id);
}

CoreConfigBootstrapState get_config_bootstrap_state(const Context& context) {
  const auto file = config::read_runtime_config(context.environment());
  // A parse error is only logged. The content that came with it is used all the same, so that the
  // front end can start.
  if (file.parse_error) {
    log::warn("Failed to parse runtime config for bootstrap: {}", *file.parse_error);
  }
  const RuntimeConfig& settings = file.content;
  // A missing language and a blank one both come out as none. The tests below stop at the first
  // answer: with the wizard not marked as done none of them runs, and the session store is asked
  // only when language, default model and provider are all absent.
  auto language = non_blank(settings.language.value_or(""));
  // A wizard that is marked as done but left no trace at all is shown again.
  const bool is_set_up = settings.is_welcome_wizard_done.value_or(false) &&
                         (language || has_default_model(settings) || has_user_provider(context) ||
                          has_saved_session(context));
  return {.needs_welcome_wizard = !is_set_up, .runtime_language = std::move(language)};
}

std::string get_log_dir(const Context& context) {
  return path_text(config::app_dir(config::AppDirKind::Logs, context.environment()));
}

}  // namespace zelvane::api
