#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "testing/expect.h"
#include "testing/http_server.h"
#include "testing/sandbox.h"

// For the tests of this folder: messages in a few words, a model that follows a script, and a tool
// that does what the test says.
namespace zelvane::agent {

using namespace testing;
using chat::MessageRole;

inline chat::MessagePtr user(std::string text) {
  return chat::make_message(MessageRole::User, std::move(text));
}

inline chat::MessagePtr assistant(std::string text, const std::vector<std::string>& call_ids = {}) {
  chat::OpenAiMessage message{.role = MessageRole::Assistant, .content = std::move(text)};
  if (!call_ids.empty()) message.tool_calls.emplace();
  for (const std::string& id : call_ids) {
    message.tool_calls->push_back({id, "probe", chat::ToolArguments::from_value({{"id", id}})});
  }
  return chat::share(std::move(message));
}

inline chat::MessagePtr result_of(std::string call_id, std::string text = "done") {
  return chat::share(
      {.role = MessageRole::Tool, .content = std::move(text), .tool_call_id = std::move(call_id)});
}

// Like "user assistant tool".
inline std::string roles_of(chat::HistoryView history) {
  std::string roles;
  for (const auto& message : history) {
    roles.append(roles.empty() ? "" : " ").append(name_of(message->role));
  }
  return roles;
}

// Answers its requests with `script(0, reply)`, `script(1, reply)` and so on.
class ScriptedModel {
 public:
  std::function<void(std::size_t, Reply&)> script;
  // Where the entry sends its requests, in place of this model's server.
  std::optional<std::string> base_url;

  config::RuntimeProviderConfig entry(const std::string& provider_id = "openai") const {
    config::RuntimeProviderConfig entry;
    entry.provider_id = provider_id;
    entry.model_name = "scripted";
    entry.base_url = base_url.value_or(server_.url());
    entry.api_key = "key";
    return entry;
  }

  std::size_t request_count() const { return count_; }
  Json request(std::size_t index) const {
    return must(parse_json(server_.requests().at(index).body));
  }

 private:
  std::atomic<std::size_t> count_ = 0;
  HttpServer server_{[this](const ReceivedRequest&, Reply& reply) { script(count_++, reply); }};
};

class ProbeTool final : public tools::CoreTool {
 public:
  using Body = std::function<tools::ToolResult(std::string_view arguments, const Context&)>;

  ProbeTool(std::string name, tools::ToolKind kind, Body body)
      : CoreTool(std::move(name), "A probe.", kind, tools::ToolOperation::Explored,
                 {{"properties", {{"content", {{"description", " The text. "}}}}}}),
        body_(std::move(body)) {}

  std::string key_path(std::string_view, tools::Access) const override { return "key"; }
  std::string approval_key(std::string_view, tools::Access) const override { return "key"; }
  tools::ToolResult execute(std::string_view arguments, const tools::Caller& caller,
                            const Context& context) const override {
    last_approval_ = caller.approval;
    return body_(arguments, context);
  }

  // What the last call was told of the session's verdict.
  tools::Approval last_approval() const { return last_approval_; }

 private:
  Body body_;
  mutable std::atomic<tools::Approval> last_approval_ = tools::Approval::Unchecked;
};

}  // namespace zelvane::agent
