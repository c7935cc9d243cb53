/*
 * Holds tool definitions as one JSON text and derives from it, on first demand, what a provider
 * needs on the way out and back. Going out, these are the encoded definitions and the keys in
 * which the arguments of past calls are rewritten; coming back, a CallReadBack restores the tools'
 * own names, argument keys and declared types. One mutex guards the derived values, which are kept
 * for later calls. The naming rule given to read_back has to be the one the tools were offered
 * with, or their wire names are not recognized.
 */
#include "providers/tool_definitions.h"

#include "base/json.h"
#include "base/record.h"
#include "providers/tool_schema.h"

namespace zelvane::providers {

ToolDefinitions::ToolDefinitions(const std::vector<Json>& definitions)
    : text_(write_json_text(definitions)) {
  // A definition without a named function stays in text_ but adds nothing to names_, so positions
  // in the two can differ.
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
        // Passes over the same definitions as the constructor, which keeps index in step: if the
        // second of three has no name, the third takes offered[1].
        if (function && function->is_object() && find_string(*function, "name")) {
          (*function)["name"] = offered.at(index++);
        }
      }
      text = dump_json(renamed);
    }
    JsonDocument document;
    // A failure here or in the encoder returns before anything is kept, so the next call tries
    // again.
    TRY(const JsonView definitions, document.parse(text).wrapped("Failed to read the tools"));
    TRY(std::string encoding, encode(definitions));
    found = encodings_.emplace(encode, std::move(encoding)).first;
  }
  // The view points into the text kept in encodings_, so it must not outlive this object, and the
  // entry must stay unchanged while a caller holds it.
  return std::string_view(found->second);
}

std::shared_ptr<const CallReadBack> ToolDefinitions::read_back(CallNameRule names,
                                                               SchemaRules schemas) const {
  const std::lock_guard lock(mutex_);
  auto found = read_backs_.find({names, schemas});
  if (found != read_backs_.end()) return found->second;
  std::map<std::string, std::string, std::less<>> tools_by_wire_name;
  const std::vector<std::string> offered = wire_tool_names(names_, names);
  for (std::size_t index = 0; index < offered.size(); ++index) {
    if (offered[index] != names_[index]) tools_by_wire_name.emplace(offered[index], names_[index]);
  }
  std::map<std::string, CallReadBack::ArgumentReading, std::less<>> readings;
  for (Json& definition : parse_json(text_).value_or(Json::array())) {
    const Json* function = find_member(definition, "function");
    const std::string* name = function ? find_string(*function, "name") : nullptr;
    const Json* parameters = function ? find_member(*function, "parameters") : nullptr;
    if (!name || !parameters) continue;
    CallReadBack::ArgumentReading reading{.keys = PropertyKeys(*parameters, schemas)};
    if (schemas == SchemaRules::Gemini) reading.declared = *parameters;
    // Filed under the tool's own name and not its wire name, because apply renames a call before
    // it looks up the reading.
    if (!reading.keys.empty() || reading.declared) readings.emplace(*name, std::move(reading));
  }
  // Stays null when no name differs and no tool needs a reading. The null is kept as an answer
  // too, so a caller has to check the pointer.
  std::shared_ptr<const CallReadBack> made;
  if (!tools_by_wire_name.empty() || !readings.empty()) {
    made = std::make_shared<const CallReadBack>(std::move(tools_by_wire_name), std::move(readings));
  }
  return read_backs_.emplace(std::pair{names, schemas}, std::move(made)).first->second;
}

std::shared_ptr<const OfferedKeys> ToolDefinitions::offered_keys(SchemaRules schemas) const {
  const std::lock_guard lock(mutex_);
  auto found = offered_keys_.find(schemas);
  if (found != offered_keys_.end()) return found->second;
  OfferedKeys keys;
  for (Json& definition : parse_json(text_).value_or(Json::array())) {
    const Json* function = find_member(definition, "function");
    const std::string* name = function ? find_string(*function, "name") : nullptr;
    const Json* parameters = function ? find_member(*function, "parameters") : nullptr;
    if (!name || !parameters) continue;
    PropertyKeys offered(*parameters, schemas);
    // A tool without such keys is left out; if that goes for all of them, the result is an empty
    // map, not null as in read_back.
    if (!offered.empty()) keys.emplace(*name, std::move(offered));
  }
  return offered_keys_.emplace(schemas, std::make_shared<const OfferedKeys>(std::move(keys)))
      .first->second;
}

namespace {

// The copies of a message with the arguments of its calls in other keys, by those arguments. They
// are kept with the message, as a request may borrow their wire text, which is then written only
// once.
class CopiesWithOfferedKeys {
 public:
  explicit CopiesWithOfferedKeys(const chat::OpenAiMessage&) {}

  // Expects one entry in arguments for each call of the message, in the order of the calls,
  // including those that did not change.
  chat::MessagePtr get(const chat::OpenAiMessage& message,
                       std::vector<chat::ToolArguments> arguments) const {
    const std::scoped_lock lock(mutex_);
    for (const auto& [made_for, copy] : copies_) {
      if (made_for == arguments) return copy;
    }
    chat::OpenAiMessage copy = message;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
      (*copy.tool_calls)[index].arguments = arguments[index];
    }
    return copies_.emplace_back(std::move(arguments), chat::share(std::move(copy))).second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::vector<chat::ToolArguments>, chat::MessagePtr>> copies_;
};

}  // namespace

chat::History with_offered_argument_keys(chat::HistoryView messages, const OfferedKeys& keys) {
  chat::History offered(messages.begin(), messages.end());
  if (keys.empty()) return offered;
  for (chat::MessagePtr& message : offered) {
    std::vector<chat::ToolArguments> arguments;
    bool changed = false;
    for (const chat::OpenAiToolCall& call : message->calls()) {
      // Added before any of the checks below can skip the call, so that positions match: if only
      // the second of two calls changes, the first keeps its own arguments.
      arguments.push_back(call.arguments);
      const auto found = keys.find(call.name);
      if (found == keys.end() || !call.arguments.is_object()) continue;
      auto value = parse_json(call.arguments.text());
      if (!value) continue;
      found->second.offer(*value);
      arguments.back() = chat::ToolArguments::from_value(*value);
      changed = changed || arguments.back() != call.arguments;
    }
    // Only the pointer in the new history is replaced; the original message stays as it was, and
    // unchanged messages remain shared.
    if (changed)
      message = message->memo<CopiesWithOfferedKeys>().get(*message, std::move(arguments));
  }
  return offered;
}

void CallReadBack::rename(chat::ToolCallPiece& piece) const {
  if (!piece.name) return;
  if (const auto renamed = tools_by_wire_name_.find(*piece.name);
      renamed != tools_by_wire_name_.end()) {
    piece.name = renamed->second;
  }
}

std::string CallReadBack::arguments(std::string_view tool, std::string arguments) const {
  const auto reading = readings_.find(tool);
  if (reading == readings_.end()) return arguments;
  auto parsed = parse_json(arguments);
  if (!parsed || !parsed->is_object()) return arguments;
  const Json before = *parsed;
  // Keys come first, as the declared schema names properties the way the tool wrote them. If
  // neither step changes the value, the text is returned exactly as received, spacing included.
  reading->second.keys.read_back(*parsed);
  if (reading->second.declared) read_back_declared_types(*reading->second.declared, *parsed);
  return *parsed == before ? arguments : dump_json(*parsed);
}

void CallReadBack::apply(chat::ToolCallPiece& piece) const {
  rename(piece);
  // A piece without a name keeps its arguments untouched. A fragment that does not parse as an
  // object also comes back as it was, so the arguments must be complete here to be read back.
  if (piece.name) piece.arguments = arguments(*piece.name, std::move(piece.arguments));
}

}  // namespace zelvane::providers
