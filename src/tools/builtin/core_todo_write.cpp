#include "base/shorten.h"
#include "tools/builtin/factories.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "todos": {
      "type": "array",
      "description": "List of todo items",
      "items": {
        "type": "object",
        "properties": {
          "content": {"type": "string", "description": "Todo item description (imperative form)"},
          "status": {
            "type": "string",
            "enum": ["pending", "in_progress", "completed"],
            "description": "Status of the todo item"
          },
          "activeForm": {
            "type": "string",
            "description": "Present continuous form of the todo (e.g., 'Running tests')"
          }
        },
        "required": ["content", "status", "activeForm"]
      }
    }
  },
  "required": ["todos"]
})json";

// The order is tied to the names in `enum_names`: a new status has to be added at the same
// position in both.
enum class TodoStatus { Pending, InProgress, Completed };

constexpr auto enum_names(TodoStatus) {
  return std::to_array<std::string_view>({"pending", "in_progress", "completed"});
}

struct TodoItem {
  std::string content;
  TodoStatus status = TodoStatus::Pending;
  std::string active_form;  // Shown while the item is in progress.

  static constexpr auto fields() {
    // All three are required, so the default status above never stands in for one missing from a
    // request. The JSON name is "activeForm", unlike the member.
    return std::tuple{field("content", &TodoItem::content).required(),
                      field("status", &TodoItem::status).required(),
                      field("activeForm", &TodoItem::active_form).required()};
  }
};

// Some models write the whole list inside a string.
Result<std::vector<TodoItem>> read_todos(JsonView value) {
  // A string is parsed as JSON text in its own right, and an error in it is returned like any
  // other. Everything else is read directly as a list.
  if (const auto text = value.string()) return read_json_text<std::vector<TodoItem>>(*text);
  return read_value<std::vector<TodoItem>>(value);
}

struct CoreTodoWriteRequest {
  std::vector<TodoItem> todos;

  static constexpr auto fields() {
    // `read_with` puts `read_todos` in place of the usual reading of a list.
    return std::tuple{
        field("todos", &CoreTodoWriteRequest::todos).required().read_with(read_todos)};
  }
};

// Keeps nothing: whoever shows the list reads it from the result.
class CoreTodoWriteTool final : public BuiltinTool<CoreTodoWriteRequest> {
 public:
  explicit CoreTodoWriteTool(const config::ToolTodoWriteConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Todo, ToolOperation::Todo,
                    PARAMETERS) {}

 private:
  std::string key_of(const CoreTodoWriteRequest& request, Access) const override {
    if (request.todos.size() > 1) return fmt::format("{} todos", request.todos.size());
    return request.todos.empty() ? "*" : compact_text(request.todos.front().active_form);
  }

  Result<ToolResult> run(const CoreTodoWriteRequest& request, const Invocation&,
                         const Context&) const override {
    ToolResult result{.response_summary = fmt::format("{} items", request.todos.size())};
    Json& todos = result.data["todos"];
    // Makes the value an array at once, so that an empty request yields [] and not null.
    todos = Json::array();
    for (const TodoItem& item : request.todos) {
      // Writes the same keys and status names that the request uses, so the output has the shape
      // of the input.
      todos.push_back({{"activeForm", item.active_form},
                       {"content", item.content},
                       {"status", name_of(item.status)}});
    }
    return result;
  }
};

}  // namespace

ToolPtr make_todo_write_tool(const config::ToolTodoWriteConfig& settings) {
  return std::make_shared<CoreTodoWriteTool>(settings);
}

}  // namespace zelvane::tools
