#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "tools/session_scope.h"
#include "tools/tool_result.h"
#include "tools/workspace.h"

namespace zelvane::tools {

// What the session decided about a call before it runs it.
enum class Approval {
  Unchecked,  // No session looked at the call: the tool asks where it would have asked.
  Allowed,    // Nobody had to be asked.
  Confirmed,  // By the user, now or earlier in the session.
};

// What the session hands a call besides the model's arguments: the access it grants, the state
// that the session's tools keep, and its verdict on the call. None of it is the model's to write.
struct Caller {
  Access access = Access::Workspace;
  SessionScope& scope;
  Approval approval = Approval::Unchecked;
};

// A tool that the model can call. Immutable: any number of threads may use it at once.
class CoreTool {
 public:
  virtual ~CoreTool() = default;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  ToolKind kind() const { return kind_; }
  ToolOperation operation() const { return operation_; }
  // {"type": "function", "function": {"name", "description", "parameters"}}.
  const Json& definition() const { return definition_; }

  // One line that names what a call with these arguments works on.
  virtual std::string key_path(std::string_view arguments, Access access) const = 0;
  // What the user's answer to a call with these arguments is remembered under: the key path with
  // nothing cut from it for display.
  virtual std::string approval_key(std::string_view arguments, Access access) const = 0;
  struct Keys {
    std::string key_path;
    std::string approval_key;
  };
  // A tool's own verdict on a call, for a tool that judges its calls itself: a refusal, which the
  // model gets without anyone being asked, or what the user has to allow first ("allow for the
  // session" remembers these keys); a call that runs unasked has neither.
  struct Judgement {
    std::optional<ToolResult> refusal;
    std::vector<std::string> asks;
  };
  struct Review {
    Keys keys;
    std::optional<Judgement> judgement;  // None: the session's own rules decide.
  };
  // What the session asks this before a call: its keys and the tool's judgement, from one reading
  // of the arguments. `asks_always` says that the session asks before any call that changes
  // something.
  virtual Review review(std::string_view arguments, Access access, bool asks_always) const {
    std::ignore = asks_always;
    return {{key_path(arguments, access), approval_key(arguments, access)}, std::nullopt};
  }

  // Runs a call on the caller's thread, and gives up when `context` ends. `arguments` is the text
  // that the model wrote. Whatever goes wrong is a failed result.
  virtual ToolResult execute(std::string_view arguments, const Caller& caller,
                             const Context& context) const = 0;

 protected:
  // `parameters` is the JSON schema of the arguments.
  CoreTool(std::string name, std::string description, ToolKind kind, ToolOperation operation,
           Json parameters);

  // A failed result of this tool, with `message` as its error text and its response summary.
  ToolResult failure(std::string message, Json data = Json::object()) const;

 private:
  std::string name_;
  std::string description_;
  ToolKind kind_;
  ToolOperation operation_;
  Json definition_;
};

using ToolPtr = std::shared_ptr<const CoreTool>;
using ToolList = std::vector<ToolPtr>;

}  // namespace zelvane::tools
