/*
 * Lists the functions that JavaScript sees and puts them on the module's exports object. Each row
 * ties a name to a function of api/ by way of a callback made at compile time: DIRECT runs it on
 * the JavaScript thread, POOLED on the pool behind a promise. So "setLanguage" converts its
 * arguments, runs start_logging and then api::set_language, all on the calling thread, while
 * "checkAppUpdate" converts them there and does the other two steps on the pool. A row without
 * start_logging runs its function alone.
 */
#include "binding/exports.h"

#include "api/catalogs.h"
#include "api/config_view.h"
#include "api/connectivity.h"
#include "api/mcp_servers.h"
#include "api/rules.h"
#include "api/session_id.h"
#include "api/settings.h"
#include "api/skills.h"
#include "api/snapshots.h"
#include "api/token_stats.h"
#include "api/updates.h"
#include "api/user_providers.h"
#include "binding/call.h"
#include "config/logging.h"

namespace zelvane::binding {
namespace {

// Runs before every call whose row names it, not just the first, and on a pool thread for the
// POOLED rows; so init_logging has to bear being called repeatedly and from several threads. It
// comes after the arguments are converted, so a call refused for a wrong argument does not get
// here. The environment is the one captured when the call was made.
void start_logging(const Context& context) { config::init_logging(context.environment()); }

// In the order in which they appear on the exports object.
constexpr auto FUNCTIONS = std::to_array<NamedFunction>({
    {"createSessionId", DIRECT<api::create_session_id>},
    {"getLogDir", DIRECT<api::get_log_dir>},
    {"setLanguage", DIRECT<api::set_language, start_logging>},
    {"getAppConfig", DIRECT<api::get_app_config>},
    {"checkAppUpdate", POOLED<api::check_app_update, start_logging>},
    {"setBannerTheme", DIRECT<api::set_banner_theme, start_logging>},
    {"deleteMcpServer", DIRECT<api::delete_mcp_server, start_logging>},
    {"getDefaultModel", DIRECT<api::get_default_model, start_logging>},
    {"loadSessionMeta", DIRECT<api::load_session_meta>},
    {"upsertMcpServer", DIRECT<api::upsert_mcp_server, start_logging>},
    {"getSkillMarkdown", DIRECT<api::get_skill_markdown>},
    {"listModelPresets", DIRECT<api::list_model_presets, start_logging>},
    {"performAppUpdate", POOLED<api::perform_app_update, start_logging>},
    {"cleanupAppUpdates", DIRECT<api::cleanup_app_updates, start_logging>},
    {"clearTokenRecords", DIRECT<api::clear_token_records, start_logging>},
    {"loadUserProviders", DIRECT<api::load_user_providers, start_logging>},
    {"saveUserProviders", DIRECT<api::save_user_providers, start_logging>},
    {"setCodeDiffTheme", DIRECT<api::set_code_diff_theme, start_logging>},
    {"setRuleForGlobal", POOLED<api::set_rule_for_global>},
    {"deleteUserProvider", DIRECT<api::delete_user_provider, start_logging>},
    {"setRuleForSession", DIRECT<api::set_rule_for_session>},
    {"generateRandomLines", DIRECT<api::generate_random_lines, start_logging>},
    {"getUserTokenTotals", DIRECT<api::get_user_token_totals, start_logging>},
    {"listAvailableGuides", DIRECT<api::list_available_guides>},
    {"listAvailableModels", DIRECT<api::list_available_models, start_logging>},
    {"listAvailableSkills", DIRECT<api::list_available_skills>},
    {"listProviderPresets", DIRECT<api::list_provider_presets, start_logging>},
    {"loadSessionSnapshot", DIRECT<api::load_session_snapshot>},
    {"saveSessionSnapshot", DIRECT<api::save_session_snapshot>},
    {"clearSessionSnapshot", DIRECT<api::clear_session_snapshot>},
    {"getWelcomeMsgCached", DIRECT<api::get_welcome_msg_cached>},
    {"initWelcomeMsgCache", POOLED<api::init_welcome_msg_cache, start_logging>},
    {"listSessionSnapshots", DIRECT<api::list_session_snapshots>},
    {"performAppUpdateCli", POOLED<api::perform_app_update_cli, start_logging>},
    {"deleteSessionSnapshot", DIRECT<api::delete_session_snapshot>},
    {"getTokenDisplayStats", DIRECT<api::get_token_display_stats>},
    {"setWelcomeWizardDone", DIRECT<api::set_welcome_wizard_done, start_logging>},
    {"compactSessionSnapshot", DIRECT<api::compact_session_snapshot>},
    {"enableSkillForSession", DIRECT<api::enable_skill_for_session>},
    {"getModelContextWindow", DIRECT<api::get_model_context_window>},
    {"initSessionSnapshotDb", DIRECT<api::init_session_snapshot_db>},
    {"setCodeHighlightTheme", DIRECT<api::set_code_highlight_theme, start_logging>},
    {"disableSkillForSession", DIRECT<api::disable_skill_for_session>},
    {"refreshWelcomeMsgCache", POOLED<api::refresh_welcome_msg_cache, start_logging>},
    {"getConfigBootstrapState", DIRECT<api::get_config_bootstrap_state>},
    {"checkProviderConnectivity", POOLED<api::check_provider_connectivity, start_logging>},
    {"getSessionCompactHistory", DIRECT<api::get_session_compact_history>},
    {"setMermaidPreviewEnabled", DIRECT<api::set_mermaid_preview_enabled, start_logging>},
    {"restoreSessionToCompactVersion", DIRECT<api::restore_session_to_compact_version>},
});

}  // namespace

// Stops at the first failure and returns it; functions set before that stay on `exports`.
JsResult<void> define_functions(napi_env env, napi_value exports) {
  for (const NamedFunction& function : FUNCTIONS) {
    // A failure here names the function in its native form: for "getLogDir" the message is "Failed
    // to register function `get_log_dir`".
    TRY(napi_value value, make_function(env, function));
    // The name is passed on as a bare pointer, without its length, so a row's name must be a
    // string literal or otherwise end in a NUL.
    TRY(set_property(env, exports, function.name, value));
  }
  return {};
}

}  // namespace zelvane::binding
