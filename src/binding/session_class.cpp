/*
 * Gives JavaScript a `Session` class whose objects come from the promise of `open`, not from
 * `new`. Each object is tagged and wraps a `SessionHandle` on the heap, which the garbage
 * collector's finalizer deletes. A reference to the constructor travels as the data of each
 * method, and `open` uses it to make its instance once the session is there.
 */
#include "binding/session_class.h"

#include <memory>
#include <span>

#include "api/rules.h"
#include "api/session_history.h"
#include "api/session_settings.h"
#include "api/session_turns.h"
#include "api/skills.h"
#include "binding/call.h"
#include "binding/subscription.h"

namespace zelvane::binding {

using api::SessionHandle;

// Tells our objects from those that another module wrapped.
constexpr napi_type_tag SESSION_TAG = {0x7a656c76616e6553, 0x9c41d2e75b0f38a6};

template <>
struct JsCodec<SessionHandle> {
  // Gets the handle out of a JavaScript object. The tag is checked before unwrapping, because
  // `napi_unwrap` returns a bare pointer that says nothing of its type. A value that is no object,
  // or has no such tag, leaves `tagged` false and is refused with the same message as a failed
  // unwrap.
  static JsResult<SessionHandle> from(napi_env env, napi_value object) {
    bool tagged = false;
    void* handle = nullptr;
    if (type_of(env, object) == napi_object) {
      napi_check_object_type_tag(env, object, &SESSION_TAG, &tagged);
    }
    TRY(check(tagged ? napi_unwrap(env, object, &handle) : napi_invalid_arg,
              "Failed to unwrap exclusive reference of `Session` type from napi value"));
    // A copy, so the caller's handle stays valid if the object is collected meanwhile.
    return *static_cast<const SessionHandle*>(handle);
  }
};

namespace {

thread_local bool opening = false;  // Set while `open` has the constructor make its object.

// Runs for a script's `new Session()` as well as for `napi_new_instance`; the flag tells them
// apart. Returning null without an exception lets the new object stand.
napi_value construct(napi_env env, napi_callback_info) {
  if (!opening) napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

// Makes the object in two steps: the constructor yields an empty instance, then the handle is
// attached to it. Needs the JavaScript thread and an open handle scope.
JsResult<napi_value> make_instance(napi_env env, napi_ref session_class, SessionHandle handle) {
  napi_value constructor = nullptr;
  TRY(check(napi_get_reference_value(env, session_class, &constructor)));
  napi_value object = nullptr;
  opening = true;
  const napi_status created = napi_new_instance(env, constructor, 0, nullptr, &object);
  // Reset before the status is looked at, so that a failure cannot leave the constructor open to
  // scripts.
  opening = false;
  TRY(check(created, "Failed to create instance of class `open`"));

  constexpr std::string_view NOT_WRAPPED = "Failed to initialize class `open`";
  auto owned = std::make_unique<SessionHandle>(std::move(handle));
  const auto finalize = [](napi_env, void* data, void*) {
    delete static_cast<SessionHandle*>(data);
  };
  TRY(check(napi_type_tag_object(env, object, &SESSION_TAG), NOT_WRAPPED));
  TRY(check(napi_wrap(env, object, owned.get(), finalize, nullptr, nullptr), NOT_WRAPPED));
  // From here the finalizer owns the handle. Until the wrap has succeeded `owned` does, and an
  // early return frees it.
  std::ignore = owned.release();
  return object;
}

// The two methods that need more of JavaScript than converted values take one argument each.
struct RawCall {
  napi_value self = nullptr;
  napi_value argument = nullptr;
  // What the function was created with: the `napi_ref` of the class, from `define_methods`.
  void* data = nullptr;
};

template <JsResult<napi_value> (*FUNCTION)(napi_env, const RawCall&)>
napi_value raw_callback(napi_env env, napi_callback_info info) {
  RawCall call;
  // On input the room for arguments, here one. Node drops surplus arguments and fills a missing
  // one with undefined, so `argument` is set either way.
  std::size_t count = 1;
  const auto read =
      check(napi_get_cb_info(env, info, &count, &call.argument, &call.self, &call.data));
  return return_or_throw(env, read.and_then([&] { return FUNCTION(env, call); }));
}

// Works in two stages. The outer function gets no environment and opens the session; the
// settlement it returns gets one and makes the object, or rejects with the message of the failure.
// The class is passed as a reference because a `napi_value` would not outlive this callback.
JsResult<napi_value> open(napi_env env, const RawCall& call) {
  TRY(const auto id, from_js<std::string>(env, call.argument));
  napi_ref session_class = static_cast<napi_ref>(call.data);
  return start_promise(env, call_context(env), [=](const Context& context) -> Settlement {
    return [=, handle = api::open_session(id, context)](napi_env own) -> JsResult<napi_value> {
      if (!handle) return refuse(napi_generic_failure, handle.error().message());
      return make_instance(own, session_class, *handle);
    };
  });
}

JsResult<napi_value> subscribe(napi_env env, const RawCall& call) {
  // Read first, as the subscriber needs the session's id and a foreign `this` should be refused
  // before a dispatcher is made.
  TRY(const auto handle, from_js<SessionHandle>(env, call.self));
  TRY(auto subscriber, make_subscriber(env, call.argument, handle.id));
  const auto subscribed = api::subscribe(handle, std::move(subscriber));
  if (!subscribed) return refuse(napi_generic_failure, subscribed.error().message());
  return undefined(env);
}

constexpr auto STATIC_METHODS = std::to_array<NamedFunction>({
    {"getSavedSessions", DIRECT<api::get_saved_sessions>},
    {"getSessions", DIRECT<api::get_sessions>},
    {"open", raw_callback<open>},
});

constexpr auto INSTANCE_METHODS = std::to_array<NamedFunction>({
    {"cancel", METHOD<api::cancel>},
    {"checkLatency", METHOD<api::check_latency>},
    {"clearHistory", METHOD<api::clear_history>},
    {"compact", METHOD<api::compact>},
    {"confirmTool", METHOD<api::confirm_tool>},
    {"execute", METHOD<api::execute>},
    {"getAgentMode", METHOD<api::get_agent_mode>},
    {"getApprovalMode", METHOD<api::get_approval_mode>},
    {"getAvailableModels", METHOD<api::get_available_models>},
    {"getEnabledMcpCount", METHOD<api::get_enabled_mcp_count>},
    {"getEnabledSkillCount", METHOD<api::get_enabled_skill_count>},
    {"getHistory", METHOD<api::get_history>},
    {"getRuleStatus", METHOD<api::get_rule_status>},
    {"reloadConfig", METHOD<api::reload_config>},
    {"reloadSkills", METHOD<api::reload_skills>},
    {"setAgentMode", METHOD<api::set_agent_mode>},
    {"setApprovalMode", METHOD<api::set_approval_mode>},
    {"setModel", METHOD<api::set_model>},
    {"subscribe", raw_callback<subscribe>},
    {"unsubscribe", METHOD<api::unsubscribe>},
});

JsResult<void> define_methods(napi_env env, napi_value owner,
                              std::span<const NamedFunction> methods,
                              napi_property_attributes attributes, napi_ref session_class) {
  for (const auto& [name, callback] : methods) {
    // The name is passed on as a C string, so the tables must hold null-terminated literals.
    napi_property_descriptor property{.utf8name = name.data(), .attributes = attributes};
    TRY(check(napi_create_function(env, name.data(), name.size(), callback, session_class,
                                   &property.value)));
    TRY(check(napi_define_properties(env, owner, 1, &property)));
  }
  return {};
}

}  // namespace

JsResult<void> define_session_class(napi_env env, napi_value exports) {
  // Methods given to napi_define_class would refuse a foreign `this` in Node's words, not ours.
  napi_value constructor = nullptr;
  TRY(check(napi_define_class(env, "Session", NAPI_AUTO_LENGTH, construct, nullptr, 0, nullptr,
                              &constructor)));
  napi_ref session_class = nullptr;  // Lasts as long as the environment.
  TRY(check(napi_create_reference(env, constructor, 1, &session_class)));

  TRY(napi_value prototype, get_property(env, constructor, "prototype"));
  // Instance methods go on the prototype with the attributes of ordinary properties, so a script
  // may replace them. The static ones below are neither writable, enumerable nor configurable.
  TRY(define_methods(env, prototype, INSTANCE_METHODS, napi_default_jsproperty, session_class));
  TRY(define_methods(env, constructor, STATIC_METHODS, napi_default, session_class));
  return set_property(env, exports, "Session", constructor);
}

}  // namespace zelvane::binding
