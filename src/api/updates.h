#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "update/updater.h"

// The welcome message and the updater.
namespace zelvane::api {

// The cached welcome document as JSON text.
std::optional<std::string> get_welcome_msg_cached();
// Both fetch the document anew.
Result<void> init_welcome_msg_cache(const Context& context);
Result<void> refresh_welcome_msg_cache(const Context& context);

Result<update::UpdateCheckResult> check_app_update(const Context& context);
Result<void> perform_app_update(const std::string& release_url, const std::string& digest,
                                const Context& context);
// Checks and updates in one go, reporting on standard output.
Result<void> perform_app_update_cli(const Context& context);
Result<void> cleanup_app_updates();

}  // namespace zelvane::api
