/*
 * Runs one browser action for the model: the request is checked against the configured policy,
 * passed to a worker process, and the reply is checked and booked against the chat session.
 * Control stays in run, which fills in defaults, refuses what policy forbids, asks for
 * confirmation where needed, and only then calls perform and account_for. What must outlast a
 * call, such as the page a session is on and its screenshot and trace totals, lives in the
 * SessionUsage of the calling scope, while the tool object holds nothing but settings and values
 * derived from them.
 */
#include <algorithm>

#include "base/random.h"
#include "base/shorten.h"
#include "base/text.h"
#include "browser/actions.h"
#include "browser/session_usage.h"
#include "browser/url_policy.h"
#include "browser/worker_pool.h"
#include "tools/builtin/factories.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

using namespace std::chrono_literals;
using browser::SessionUsage;
using browser::WorkerPool;

// Sent to the worker with each request, as 1,800,000 ms here and 600,000 ms for the idle time
// below.
constexpr Duration SESSION_LIFETIME = 30min;
constexpr Duration SESSION_IDLE_TIME = 10min;
// Lets the worker's own time-out, which says what it was waiting for, come first.
constexpr Duration REPLY_MARGIN = 5s;

// The text goes through fmt, so literal braces are doubled and the one plain pair takes the action
// names as a JSON array. "confirmed" has no field in CoreBrowserRequest: the approval that run
// obeys comes from the invocation.
std::string parameters() {
  return fmt::format(R"json({{
  "type": "object",
  "properties": {{
    "action": {{"type": "string", "description": "Browser action to run.", "enum": {}}},
    "session_id": {{"type": "string", "description": "Logical browser session ID."}},
    "url": {{"type": "string", "description": "Target URL for navigate action."}},
    "selector": {{"type": "string", "description": "CSS selector used by click/type/extract/screenshot."}},
    "text": {{"type": "string", "description": "Input text for type action."}},
    "timeout_ms": {{"type": "integer", "description": "Per-action timeout in ms."}},
    "confirmed": {{"type": "boolean", "description": "Internal confirmation flag passed by runtime."}},
    "args": {{"type": "object", "description": "Extra action-specific arguments."}}
  }},
  "required": ["action"]
}})json",
                     write_json_text(browser::action_names()));
}

// The optional fields keep "not given" apart from "given but empty", and action_params leaves out
// those that were not given. args is handed on without being looked into.
struct CoreBrowserRequest {
  std::string action;
  std::optional<std::string> session_id;
  std::optional<std::string> url;
  std::optional<std::string> selector;
  std::optional<std::string> text;
  std::optional<std::uint64_t> timeout_ms;
  Json args;

  static constexpr std::string_view NAME = "CoreBrowserRequest";
  // In an array approval would not see the action.
  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    using Self = CoreBrowserRequest;
    return std::tuple{field("action", &Self::action).required(),
                      field("session_id", &Self::session_id),
                      field("url", &Self::url),
                      field("selector", &Self::selector),
                      field("text", &Self::text),
                      field("timeout_ms", &Self::timeout_ms),
                      field("args", &Self::args)};
  }
};

// A request with its defaults filled in.
struct Call {
  std::string action;
  std::string session_id;   // As the model knows it.
  // Made from the chat's partition and the id, so "tab" in the chat "chat" becomes "chat::tab".
  // Usage records and the worker go by this key.
  std::string session_key;  // Unique among chat sessions.
  browser::WorkerAddress worker;
  std::chrono::milliseconds timeout;
  // For an action that the user allowed, the page whose origin it was allowed on, or null for a
  // session with no page yet: the worker refuses to act on a page of another origin.
  std::optional<Json> allowed_page;
};

// A worker error with code "no_session" reads "no_session: ..."; with a blank code the message
// stands alone. The message is passed as an argument, not as the format, so braces in it do no
// harm.
Failure worker_failure(const std::optional<browser::RpcError>& error) {
  if (!error) return fail("Unknown worker error");
  if (is_blank(error->code)) return fail("{}", error->message);
  return fail("{}: {}", error->code, error->message);
}

// A size that is absent, not an integer or negative counts as 0. The sign is tested before the
// conversion, since -1 would otherwise turn into a huge unsigned number.
std::uint64_t size_in(const Json& data, std::string_view key) {
  const Json* size = find_member(data, key);
  return size && size->is_number_integer() && *size >= 0 ? size->get<std::uint64_t>() : 0;
}

ToolResult confirmation_request(const std::string& action) {
  ToolResult result = ToolResult::unconfirmed(
      fmt::format("Action '{}' requires confirmation. Please confirm to continue.", action));
  result.data = {{"action", action}};
  return result;
}

class CoreBrowserTool final : public BuiltinTool<CoreBrowserRequest> {
 public:
  // Both lists are filtered once here, and run compares them with the normalized action, so a
  // setting of " CLICK " bans "click".
  explicit CoreBrowserTool(const config::ToolBrowserConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Browser,
                    ToolOperation::Explored, parameters()),
        settings_(settings),
        confirmed_actions_(browser::filter_browser_actions(settings.need_confirm_commands,
                                                           "need_confirm_commands")),
        banned_actions_(
            browser::filter_browser_actions(settings.banned_commands, "banned_commands")),
        limits_{settings.screenshot_max_bytes, settings.screenshot_max_count_per_session,
                settings.trace_max_bytes_per_session, settings.trace_max_bytes_total} {
    // Only the session uses this list, but its mistakes are reported with those of the others.
    browser::filter_browser_actions(settings.safe_read_only_commands, "safe_read_only_commands");
  }

 private:
  // The URL wins over the selector and the selector over the action: a click on "#go" is keyed by
  // "#go", a bare extract by "extract".
  std::string key_of(const CoreBrowserRequest& request, Access) const override {
    if (request.url) return text_key(*request.url);
    return compact_text(request.selector.value_or(request.action));
  }

  Result<ToolResult> run(const CoreBrowserRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    SessionUsage& usage = invocation.scope.browser();
    // Comes before any limit is checked, so that usage dropped here no longer counts against this
    // call.
    usage.purge(context.now());
    Call call = complete(request, usage);
    TRY(check_action(call.action));
    // Banned actions have been refused by now, so the user is not asked to confirm something that
    // would be turned down anyway.
    if (invocation.approval != Approval::Confirmed && is_one_of(call.action, confirmed_actions_)) {
      return confirmation_request(call.action);
    }
    if (request.url) TRY(check_url(*request.url));
    // navigate brings its own target and close only ends the session, so neither is tied to the
    // page that was on show when the user agreed.
    if (invocation.approval == Approval::Confirmed &&
        !is_one_of(call.action, {"navigate", "close"})) {
      const auto page = usage.page_for(call.session_key, request.url);
      // An empty optional and a JSON null differ: the first leaves allowed_page out of the
      // request, the second tells the worker that there was no page yet.
      call.allowed_page = page ? Json(*page) : Json(nullptr);
    }
    // The count can be checked before the worker does anything; the size is known only from the
    // reply and is checked in account_for.
    if (call.action == "screenshot") {
      TRY(usage.admit_screenshot(call.session_key, limits_, context.now()));
    }

    TRY(Json data, perform(call, request, usage, context));
    // The action has already run at this point, so a limit exceeded here withholds the result but
    // does not undo the action.
    TRY(account_for(call, data, usage, context));
    // Overwrites whatever id the worker put in, so the model sees the id it can use in its next
    // call and not the internal key.
    data["session_id"] = call.session_id;
    ToolResult result{.response_summary = elapsed_text(context.now() - invocation.started),
                      .stdout_text = dump_json_pretty(data)};
    // data is moved only after dump_json_pretty has read it above.
    result.data = std::move(data);
    return result;
  }

  Call complete(const CoreBrowserRequest& request, const SessionUsage& usage) const {
    // Held in a variable because the id and the key must come from the same value. Without a
    // session_id each call gets a fresh session, whose id the model learns from the result.
    const std::string id = request.session_id.value_or("browser-" + random_uuid());
    // A request for 120,000 ms under a maximum of 60,000 gets 60,000; a request for 0 stays 0.
    const std::uint64_t timeout_ms = std::min(
        request.timeout_ms.value_or(settings_.default_timeout_ms), settings_.max_timeout_ms);
    return {.action = browser::normalize_action(request.action),
            .session_id = id,
            .session_key = usage.session_key(id),
            .worker = {{settings_.worker_command, settings_.worker_args}, usage.partition()},
            .timeout = std::chrono::milliseconds(timeout_ms)};
  }

  // Expects the name as normalize_action returns it. The first rule that applies gives the
  // message, so an unknown name is reported as unsupported before trace settings or bans are
  // looked at.
  Result<void> check_action(const std::string& action) const {
    if (!browser::is_action(action)) {
      return fail("Unsupported action '{}' for core_browser", action);
    }
    if (!settings_.trace_enabled && is_one_of(action, {"trace_start", "trace_stop"})) {
      return fail("Trace actions are disabled by core_browser.trace_enabled=false");
    }
    if (is_one_of(action, banned_actions_)) {
      return fail("Action '{}' is banned by core_browser policy", action);
    }
    return {};
  }

  // Used twice per call: on the URL asked for, and in perform on the URL that the worker reports.
  Result<void> check_url(std::string_view url) const {
    return browser::check_url_policy({settings_.blocked_schemes, settings_.allowed_domains}, url);
  }

  // The domain and scheme lists go along because the worker is the one that sees redirects while
  // they happen. session_id carries the key, as two chats may both call their session "tab".
  Json action_params(const Call& call, const CoreBrowserRequest& request) const {
    Json params = {{"action", call.action},
                   {"session_id", call.session_key},
                   {"timeout_ms", call.timeout.count()},
                   {"headless", settings_.headless},
                   {"max_parallel_sessions", settings_.max_parallel_sessions},
                   {"session_ttl_ms", whole_ms(SESSION_LIFETIME)},
                   {"idle_ttl_ms", whole_ms(SESSION_IDLE_TIME)},
                   {"reuse_context", settings_.reuse_context},
                   {"trace_enabled", settings_.trace_enabled},
                   {"allowed_domains", settings_.allowed_domains},
                   {"blocked_schemes", settings_.blocked_schemes},
                   {"screenshot_max_bytes", settings_.screenshot_max_bytes},
                   {"trace_max_bytes_per_session", settings_.trace_max_bytes_per_session},
                   {"args", request.args}};
    if (request.url) params["url"] = *request.url;
    if (request.selector) params["selector"] = *request.selector;
    if (request.text) params["text"] = *request.text;
    if (call.allowed_page) params["allowed_page"] = *call.allowed_page;
    return params;
  }

  Result<Json> perform(const Call& call, const CoreBrowserRequest& request, SessionUsage& usage,
                       const Context& context) const {
    // With a time-out of 60,000 ms the reply is awaited for 65 s. TRY passes on a request that got
    // no reply; a reply that reports an error is handled below.
    TRY(const auto reply,
        WorkerPool::shared().browser_worker_request(call.worker, action_params(call, request),
                                                    call.timeout + REPLY_MARGIN, context));
    if (!reply.ok) {
      // A page that has moved is where the next action will be asked for.
      if (reply.error && reply.error->url) {
        usage.record_page(call.session_key, *reply.error->url, context.now());
      }
      return worker_failure(reply.error);
    }
    Json data = browser::format_browser_result(call.action, reply.result);
    // A redirect or a click may have led somewhere else.
    if (const std::string* url = find_string(data, "url"); url && !is_blank(*url)) {
      // A failure here returns before account_for, so a page outside the policy does not become
      // the session's recorded page.
      TRY(check_url(*url));
    }
    return data;
  }

  Result<void> account_for(const Call& call, const Json& data, SessionUsage& usage,
                           const Context& context) const {
    // What the session's approval keys name as the page that the next action works on.
    if (const std::string* url = find_string(data, "url"); url && !is_blank(*url)) {
      usage.record_page(call.session_key, *url, context.now());
    }
    if (call.action == "screenshot") {
      // Returns at once, so a trace size in the same reply is not booked for a screenshot.
      return usage.check_screenshot_limits(call.session_key, size_in(data, "size_bytes"), limits_,
                                           context.now());
    }
    if (const std::uint64_t size = size_in(data, "trace_size_bytes"); size > 0) {
      return usage.record_trace_size(call.session_key, size, limits_, context.now());
    }
    if (call.action == "close") {
      // Drops the session's counts too: a session that has used up its screenshots may take new
      // ones after a close.
      usage.forget(call.session_key);
      WorkerPool::shared().cleanup_idle_browser_workers(call.worker, call.timeout, context);
    }
    return {};
  }

  config::ToolBrowserConfig settings_;
  std::vector<std::string> confirmed_actions_;
  std::vector<std::string> banned_actions_;
  browser::CaptureLimits limits_;
};

}  // namespace

// A new tool loses no counts, since these belong to the session scope and not to the object.
ToolPtr make_browser_tool(const config::ToolBrowserConfig& settings) {
  return std::make_shared<CoreBrowserTool>(settings);
}

}  // namespace zelvane::tools
