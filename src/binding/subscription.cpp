/*
 * Delivers a session's events to a JavaScript callback. Each subscriber holds a reference to a
 * dispatcher function, built once from a script with the callback and the constant fields bound
 * in. Events are posted to the queue from the session's side, and converted and handed to the
 * dispatcher on the JavaScript thread. Destroying the subscriber posts the clean-up behind them.
 */
#include "binding/subscription.h"

#include <array>

#include "binding/convert.h"
#include "binding/js_queue.h"

namespace zelvane::binding {
namespace {

using session::CoreEvent;

// The dispatcher indexes this list with the event's numeric type, so a name's position must equal
// its enumerator's value.
constexpr auto TYPE_NAMES = enum_names(session::CoreEventType{});

// An answer is thousands of events, and an object literal costs a small part of what setting its
// keys one by one through Node-API does. So the objects are put together in JavaScript.
constexpr std::string_view DISPATCHER_SOURCE = R"js(
(callback, protocolVersion, sessionId, typeNames) => (tsMs, type, seq, details) => {
  const eventType = typeNames[type];
  if (typeof details === 'string') {
    callback(null, { protocolVersion, sessionId, tsMs, eventType, seq, text: details });
  } else if (details instanceof Error) {
    callback(details);
  } else {
    callback(null, { protocolVersion, sessionId, tsMs, eventType, seq, ...details });
  }
})js";

JsResult<napi_value> call_function(napi_env env, napi_value function,
                                   std::initializer_list<napi_value> arguments) {
  napi_value result = nullptr;
  TRY(check(napi_call_function(env, undefined(env), function, arguments.size(), arguments.begin(),
                               &result)));
  return result;
}

// Running the script yields the factory; calling that yields the dispatcher. What stays the same
// for the whole subscription is converted here once, which leaves four values to pass for each
// event.
JsResult<napi_ref> make_dispatcher(napi_env env, napi_value callback, std::string_view session_id) {
  TRY(napi_value source, to_js(env, DISPATCHER_SOURCE));
  napi_value factory = nullptr;
  TRY(check(napi_run_script(env, source, &factory)));

  TRY(napi_value version, to_js(env, session::EVENT_PROTOCOL_VERSION));
  TRY(napi_value id, to_js(env, session_id));
  TRY(napi_value names, to_js(env, std::vector(TYPE_NAMES.begin(), TYPE_NAMES.end())));
  TRY(napi_value dispatcher, (call_function(env, factory, {callback, version, id, names})));
  napi_ref reference = nullptr;
  // A count of one makes the reference strong: it keeps the dispatcher, and through it the
  // callback, from being collected until the clean-up deletes it.
  TRY(check(napi_create_reference(env, dispatcher, 1, &reference)));
  return reference;
}

// An exception of the callback stays pending, for the queue to report.
JsResult<napi_value> call_dispatcher(napi_env env, napi_ref dispatcher, const CoreEvent& event) {
  napi_value function = nullptr;
  TRY(check(napi_get_reference_value(env, dispatcher, &function)));
  TRY(napi_value time, to_js(env, event.ts_ms));
  TRY(napi_value type, to_js(env, static_cast<std::uint32_t>(event.type)));
  TRY(napi_value seq, to_js(env, event.seq));
  // The kind of value decides the shape: text "hi" arrives as `text: "hi"`, while an object has
  // its keys spread into the event. Details that cannot be converted become an Error, which the
  // callback gets as its first argument in place of an event.
  const auto details =
      std::visit([&](const auto& each) { return to_js(env, each); }, event.details);
  return call_function(env, function,
                       {time, type, seq, details ? *details : make_error(env, details.error())});
}

void dispatch(napi_env env, napi_ref dispatcher, const CoreEvent& event) {
  std::ignore = call_dispatcher(env, dispatcher, event);
}

// Can be moved but not copied, since a second owner would delete the reference and release the
// hold twice. Must be constructed on the JavaScript thread.
class Subscription {
 public:
  Subscription(napi_env env, napi_ref dispatcher)
      : queue_(JsQueue::of(env)), dispatcher_(dispatcher) {
    queue_->hold(env);
  }
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;

  // The clean-up queues behind the events, so none of them can find the reference gone.
  ~Subscription() {
    if (!queue_) return;
    // Deleting the reference and releasing the hold both belong to the JavaScript thread, while
    // the destructor may run on another. The task captures a plain pointer, as a shared one would
    // have the queue own itself.
    queue_->post([queue = queue_.get(), dispatcher = dispatcher_](napi_env env) {
      napi_delete_reference(env, dispatcher);
      queue->release(env);
    });
  }

  void operator()(CoreEvent&& event) const {
    queue_->post_event(dispatch, dispatcher_, std::move(event));
  }

 private:
  std::shared_ptr<JsQueue> queue_;  // Null once moved from.
  napi_ref dispatcher_;
};

}  // namespace

JsResult<session::Subscriber> make_subscriber(napi_env env, napi_value callback,
                                              std::string_view session_id) {
  if (type_of(env, callback) != napi_function) return refuse(napi_function_expected, "");
  TRY(napi_ref dispatcher, make_dispatcher(env, callback, session_id));
  return session::Subscriber(Subscription(env, dispatcher));
}

JsResult<void> define_event_types(napi_env env, napi_value exports) {
  TRY(napi_value types, make_object(env));
  for (const std::string_view name : TYPE_NAMES) {
    // Each key has its own name as value, the same string that events carry in `eventType`.
    TRY(napi_value value, to_js(env, name));
    TRY(check(napi_set_named_property(env, types, name.data(), value),
              "Failed to defined enum `CoreEventType`"));
  }
  return set_property(env, exports, "CoreEventType", types);
}

}  // namespace zelvane::binding
