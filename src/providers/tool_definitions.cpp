#include "providers/tool_definitions.h"

#include "base/json.h"
#include "base/record.h"
#include "providers/tool_schema.h"

namespace zelvane::providers {

ToolDefinitions::ToolDefinitions(const std::vector<Json>& definitions)
    : text_(write_json_text(definitions)) {
  for (const Json& definition : definitions) {
    const Json* function = find_member(definition, "function");
    const std::string* name = function ? find_string(*function, "name") : nullptr;
    if (name) names_.push_back(*name);
  }
}

Result<std::string_view> ToolDefinitions::encoded(Encoder encode, CallNameRule names) const {
  const std::lock_guard lock(mutex_);
  auto found = encodings_.find(encode);
  if (found == encodings_.end()) {
    const std::vector<std::string> offered = wire_tool_names(names_, names);
    std::string text = text_;
    if (offered != names_) {
      Json renamed = parse_json(text_).value_or(Json::array());
      std::size_t index = 0;
      for (Json& definition : renamed) {
        Json* function = definition.contains("function") ? &definition["function"] : nullptr;
        if (function && function->is_object() && find_string(*function, "name")) {
          (*function)["name"] = offered.at(index++);
        }
      }
      text = dump_json(renamed);
    }
    JsonDocument document;
    TRY(const JsonView definitions, document.parse(text).wrapped("Failed to read the tools"));
    TRY(std::string encoding, encode(definitions));
    found = encodings_.emplace(encode, std::move(encoding)).first;
  }
  return std::string_view(found->second);
}

std::shared_ptr<const CallReadBack> ToolDefinitions::read_back(CallNameRule names) const {
  const std::lock_guard lock(mutex_);
  auto found = read_backs_.find(names);
  if (found != read_backs_.end()) return found->second;
  std::map<std::string, std::string, std::less<>> tools_by_wire_name;
  const std::vector<std::string> offered = wire_tool_names(names_, names);
  for (std::size_t index = 0; index < offered.size(); ++index) {
    if (offered[index] != names_[index]) tools_by_wire_name.emplace(offered[index], names_[index]);
  }
  std::map<std::string, Json, std::less<>> declared;
  if (names == CallNameRule::Gemini) {
    for (Json& definition : parse_json(text_).value_or(Json::array())) {
      const Json* function = find_member(definition, "function");
      const std::string* name = function ? find_string(*function, "name") : nullptr;
      const Json* parameters = function ? find_member(*function, "parameters") : nullptr;
      if (name && parameters) declared.emplace(*name, *parameters);
    }
  }
  std::shared_ptr<const CallReadBack> made;
  if (!tools_by_wire_name.empty() || !declared.empty()) {
    made = std::make_shared<const CallReadBack>(std::move(tools_by_wire_name), std::move(declared));
  }
  return read_backs_.emplace(names, std::move(made)).first->second;
}

void CallReadBack::apply(chat::ToolCallPiece& piece) const {
  if (!piece.name) return;
  if (const auto renamed = tools_by_wire_name_.find(*piece.name);
      renamed != tools_by_wire_name_.end()) {
    piece.name = renamed->second;
  }
  const auto declared = declared_parameters_.find(*piece.name);
  if (declared == declared_parameters_.end()) return;
  auto arguments = parse_json(piece.arguments);
  if (!arguments || !arguments->is_object()) return;
  const Json before = *arguments;
  read_back_declared_types(declared->second, *arguments);
  if (*arguments != before) piece.arguments = dump_json(*arguments);
}

}  // namespace zelvane::providers
