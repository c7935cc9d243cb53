#pragma once

#include <string>
#include <string_view>

#include "tools/arguments.h"
#include "tools/core_tool.h"
#include "tools/summaries.h"

namespace zelvane::tools {

// What a tool may need to know of a call besides its request.
struct Invocation {
  Access access = Access::Workspace;
  Approval approval = Approval::Unchecked;
  Instant started;
  SessionScope& scope;
};

// The part of BuiltinTool that is the same for every request type.
class BuiltinToolBase : public CoreTool {
 protected:
  // `parameters` is the JSON text of the arguments' schema.
  BuiltinToolBase(std::string name, std::string description, ToolKind kind, ToolOperation operation,
                  std::string_view parameters);

  // Turns an error into a failed result, and fills in everything that names the tool and the call.
  ToolResult finish(Result<ToolResult> outcome, std::string key_path, Duration elapsed) const;
  ToolResult refuse_arguments(const Error& problem, std::string_view arguments, Access access,
                              Duration elapsed) const;
};

// A tool of the engine's own. A subclass declares its `Request` record and says what a request is
// called and what it does; reading the arguments and completing the result happen here.
template <class Request>
class BuiltinTool : public BuiltinToolBase {
 public:
  std::string key_path(std::string_view arguments, Access access) const final {
    const auto parsed = parse_tool_args<Request>(arguments);
    return parsed ? key_of(*parsed, access)
                  : summarize_tool_args(name(), arguments, &definition(), access);
  }

  // A tool whose key path cuts a long text has its calls' keys made by the session in full.
  std::string approval_key(std::string_view arguments, Access access) const final {
    const auto parsed = parse_tool_args<Request>(arguments);
    return parsed ? key_of(*parsed, access)
                  : summarize_tool_args(name(), arguments, &definition(), access, KeyForm::Whole);
  }

  // A call whose arguments the tool cannot read gets no judgement of the tool's: it fails when it
  // runs, as it is.
  Review review(std::string_view arguments, Access access, bool asks_always) const final {
    const auto parsed = parse_tool_args<Request>(arguments);
    if (!parsed) {
      return {{key_path(arguments, access), approval_key(arguments, access)}, std::nullopt};
    }
    Review review = review_of(*parsed, access, asks_always);
    if (review.judgement && review.judgement->refusal) {
      review.judgement->refusal =
          finish(std::move(*review.judgement->refusal), review.keys.key_path, Duration::zero());
    }
    return review;
  }

  ToolResult execute(std::string_view arguments, const Caller& caller,
                     const Context& context) const final {
    const Access access = caller.access;
    const Instant started = context.now();
    const auto parsed = parse_tool_args<Request>(arguments);
    if (!parsed) {
      return refuse_arguments(parsed.error(), arguments, access, context.now() - started);
    }

    auto outcome = [&]() -> Result<ToolResult> {
      TRY(context.check());
      return run(*parsed, {access, caller.approval, started, caller.scope}, context);
    }();
    return finish(std::move(outcome), key_of(*parsed, access), context.now() - started);
  }

 protected:
  using BuiltinToolBase::BuiltinToolBase;

 private:
  virtual std::string key_of(const Request& request, Access access) const = 0;

  // The keys of a request, and the tool's judgement of it where it judges its calls itself. A
  // refusal needs only what is the tool's own, as `run` gives it.
  virtual Review review_of(const Request& request, Access access, bool asks_always) const {
    std::ignore = asks_always;
    std::string key = key_of(request, access);
    return {{key, key}, std::nullopt};
  }

  // The result needs no name, kind, operation or key path, and only the summaries that are the
  // tool's own. An error becomes a failed result with its outermost message and the elapsed time.
  virtual Result<ToolResult> run(const Request& request, const Invocation& invocation,
                                 const Context& context) const = 0;
};

// How many characters one call may carry: what the default model can write in one answer.
std::uint64_t content_limit(const Context& context);

}  // namespace zelvane::tools
