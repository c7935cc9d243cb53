#include "tools/mcp_tools.h"

#include "base/log.h"
#include "base/shorten.h"
#include "base/text.h"
#include "base/unique_names.h"
#include "base/utf8.h"
#include "tools/summaries.h"

namespace zelvane::tools {
namespace {

constexpr std::size_t MAX_NAME_LENGTH = 64;

// A provider rejects the whole request over one tool name that is too long, repeated, or holds
// anything but letters, digits, "_" and "-".
std::string acceptable_name(std::string_view server, std::string_view tool) {
  const std::string text =
      tool.starts_with(server) ? std::string(tool) : fmt::format("{}_{}", server, tool);
  std::string name;
  for (std::size_t offset = 0; offset < text.size() && name.size() < MAX_NAME_LENGTH;) {
    const char first_byte = text[offset];
    next_char(text, offset);
    name += is_ascii_alnum(first_byte) || first_byte == '-' ? first_byte : '_';
  }
  return name;
}

std::string text_member(const Json& object, std::string_view key, std::string_view fallback = {}) {
  const std::string* text = find_string(object, key);
  return text ? *text : std::string(fallback);
}

// A provider that checks schemas refuses the whole request over one whose parameters are not an
// object schema, so such a tool is offered as one that takes any object. One that leaves out the
// type only says so: arguments are always an object.
Json schema_of(std::string_view server, const Json& entry) {
  const Json* schema = find_member(entry, "inputSchema");
  if (!schema) return {{"type", "object"}};
  const Json* type = find_member(*schema, "type");
  if (schema->is_object() && type && *type == "object") return *schema;
  if (schema->is_object() && !type) {
    Json typed = *schema;
    typed["type"] = "object";
    return typed;
  }
  log::warn("MCP tool {} of server {} has an input schema that is not an object schema: {}",
            text_member(entry, "name", "unknown_mcp_tool"), server,
            truncate_with_ellipsis(dump_json(*schema), 200));
  return {{"type", "object"}};
}

// Images and resources are left out.
std::string joined_text(const Json& reply) {
  std::string text;
  if (const Json* content = find_member(reply, "content"); content && content->is_array()) {
    for (const Json& element : *content) text += text_member(element, "text");
  }
  return text;
}

// Lays out a text that is JSON, also when the server has encoded it twice.
std::string readable_output(std::string_view text) {
  text = trim(text);
  if (text.find_first_of("\"[{") != 0) return std::string(text);
  const auto value = parse_json(text);
  if (!value) return std::string(text);
  if (value->is_string()) {
    const auto inner = parse_json(trim(value->get_ref<const std::string&>()));
    if (inner && inner->is_structured()) return dump_json_pretty(*inner);
  }
  return dump_json_pretty(*value);
}

class McpToolAdapter final : public CoreTool {
 public:
  McpToolAdapter(std::string exposed_name, std::string server_tool_name, const Json& entry,
                 std::shared_ptr<mcp::McpClient> client)
      : CoreTool(std::move(exposed_name), text_member(entry, "description"), ToolKind::Mcp,
                 ToolOperation::Mcp, schema_of(client->name(), entry)),
        server_tool_name_(std::move(server_tool_name)),
        client_(std::move(client)) {}

  std::string key_path(std::string_view arguments, Access access) const override {
    return key_in(arguments, access, KeyForm::Shown);
  }

  std::string approval_key(std::string_view arguments, Access access) const override {
    return key_in(arguments, access, KeyForm::Whole);
  }

  ToolResult execute(std::string_view arguments, const Caller& caller,
                     const Context& context) const override {
    const Instant started = context.now();
    auto parsed = parse_json(arguments);
    if (!parsed) {
      ToolResult refusal = failure(parsed.error().message());
      refusal.response_summary = elapsed_text(context.now() - started);
      return refusal;
    }
    const auto reply = client_->call_tool(server_tool_name_, std::move(*parsed), context);
    const std::string duration = elapsed_text(context.now() - started);
    ToolResult result = reply ? answered(*reply, duration) : unanswered(reply.error());
    result.response_summary = duration;
    result.input_summary = summarize_tool_input(key_path(arguments, caller.access));
    return result;
  }

 private:
  std::string key_in(std::string_view arguments, Access access, KeyForm form) const {
    JsonDocument document;
    const auto parsed = document.parse(arguments);
    if (!parsed) return "*";
    if (auto key = key_by_schema(*parsed, access, form)) return std::move(*key);
    for (const auto* name : {"query", "prompt", "input", "text", "command", "url", "path"}) {
      if (const JsonView value = (*parsed)[name]; value.exists()) {
        return line_key(value.text(), form);
      }
    }
    return "*";
  }

  bool has_parameter(std::string_view key) const {
    const Json* properties = find_member(definition()["function"]["parameters"], "properties");
    return properties && find_member(*properties, key);
  }

  std::optional<std::string> key_by_schema(JsonView arguments, Access access, KeyForm form) const {
    for (const auto* key : {"query", "prompt", "input", "text", "command"}) {
      if (has_parameter(key)) return line_key(arguments[key].text(), form);
    }
    if (has_parameter("url")) return text_key(arguments["url"].text(), form);
    if (!has_parameter("path")) return std::nullopt;
    const JsonView path = arguments["path"];
    return has_parameter("pattern")
               ? path_pattern_key(path.string(), arguments["pattern"].text(), access)
               : display_key_path(path.text(), access);
  }

  ToolResult answered(const Json& reply, const std::string& duration) const {
    const Json* flag = find_member(reply, "isError");
    const bool is_error = flag && *flag == true;
    const std::string output = readable_output(joined_text(reply));

    ToolResult result = is_error ? failure(output)
                                 : ToolResult{.tool_name = name(),
                                              .kind = kind(),
                                              .operation = operation(),
                                              .stdout_text = output};
    result.data = {{"content", output},
                   {"is_error", is_error},
                   {"response_summary", duration},
                   {"tool_name", name()}};
    result.output_summary = summarize_tool_output(output);
    return result;
  }

  ToolResult unanswered(const Error& error) const {
    ToolResult result = failure(error.message(), {{"is_error", true}, {"tool_name", name()}});
    result.output_summary = summarize_tool_output("");
    return result;
  }

  std::string server_tool_name_;
  std::shared_ptr<mcp::McpClient> client_;
};

}  // namespace

void append_mcp_tools(ToolList& tools, std::span<const std::shared_ptr<mcp::McpClient>> servers) {
  UniqueNames names(MAX_NAME_LENGTH);
  for (const ToolPtr& tool : tools) names.claim(tool->name());
  for (const auto& server : servers) {
    for (const Json& entry : server->tools()) {
      const std::string original = text_member(entry, "name", "unknown_mcp_tool");
      const std::string exposed = names.claim(acceptable_name(server->name(), original));
      log::info("MCP Tool Loaded: server={}, original={}, exposed={}", server->name(), original,
                exposed);
      tools.push_back(std::make_shared<McpToolAdapter>(exposed, original, entry, server));
    }
  }
}

}  // namespace zelvane::tools
