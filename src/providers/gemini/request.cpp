/*
 * Builds the addresses and the JSON body of a Gemini call. Both address functions normalize the
 * base URL and then resolve a relative path below it. The body is written front to back: contents,
 * system text, tools, then generation settings. Tools are encoded before any of it, so a bad
 * definition fails the request before anything is logged or written.
 */
#include "providers/gemini/request.h"

#include "base/json.h"
#include "base/record.h"
#include "base/saturating.h"
#include "base/text.h"
#include "net/url.h"
#include "providers/gemini/contents.h"
#include "providers/history_reading.h"
#include "providers/request_fields.h"
#include "providers/tool_schema.h"

namespace zelvane::providers::gemini {
namespace {

constexpr std::string_view OFFICIAL_HOST = "generativelanguage.googleapis.com";

// Ends in a slash, so that a method's path is resolved below it.
std::string normalize_base_url(std::string_view configured) {
  std::string url = non_blank(configured).value_or(fmt::format("https://{}", OFFICIAL_HOST));
  if (!url.ends_with('/')) url += '/';
  // Only the official host gets a version, and only where none is named: a blank setting ends in
  // "/v1beta/", one that already has "/v1" or "/v1beta" keeps it, and the address of another host
  // gains no more than the slash.
  if (contains(url, OFFICIAL_HOST) && !contains(url, "/v1")) url += "v1beta/";
  return url;
}

// The plain members of a tool's definition. `fields` serves both the reading and the writing, so a
// field added here is accepted and sent at once. The schemas are not among them, as
// `write_declaration` treats them apart.
struct FunctionDeclaration {
  std::string name;
  std::string description;
  std::optional<std::string> behavior;

  static constexpr std::string_view NAME = "FunctionDeclaration";
  static constexpr bool OBJECT_ONLY = true;
  static constexpr auto fields() {
    return std::tuple{field("name", &FunctionDeclaration::name).required(),
                      field("description", &FunctionDeclaration::description).required(),
                      field("behavior", &FunctionDeclaration::behavior)};
  }
};

Result<void> write_declaration(JsonView function, JsonWriter& out) {
  TRY(const auto declaration, read_value<FunctionDeclaration>(function).wrapped(
                                  "Failed to deserialize FunctionDeclaration from tool.function"));
  // The definition is read in full before the object is begun, and the object stays open after
  // these fields so that the schemas can join it.
  write_fields(out.begin_object(), declaration);
  if (const JsonView schema = function["parameters"]; schema.has_value()) {
    // Some versions refuse an object with empty `properties`; a tool without any is declared
    // without parameters, which every version takes.
    const Json parameters =
        schema_for_protocol(declaration.name, to_json(schema), SchemaRules::Gemini);
    if (parameters.contains("properties")) out.key("parameters").tree(parameters);
  }
  // Unlike the parameters, this schema goes out just as the definition has it.
  if (const JsonView schema = function["response"]; schema.has_value()) {
    out.key("response").raw(schema.dump());
  }
  out.end_object();
  return {};
}

// The value of "tools", or an empty text when no definition declares a function.
Result<std::string> to_gemini_tools(JsonView definitions) {
  JsonWriter out;
  // All functions share a single tool object: [{"function_declarations":[...]}].
  out.begin_array().begin_object().key("function_declarations").begin_array();
  bool declared = false;
  for (const JsonView definition : definitions.elements()) {
    if (!definition["function"].exists()) continue;
    TRY(write_declaration(definition["function"], out));
    declared = true;
  }
  // Without a declaration the half-written text is dropped, and the empty result makes
  // `write_gemini_request` leave out the key.
  return declared ? out.end_array().end_object().end_array().take() : "";
}

// Logs a summary rather than the body itself: the system text stands as a plain string and the
// generation settings are absent. It writes the contents a second time, so it is called only while
// packet logging is on.
void log_request(const ChatRequest& request, const std::optional<std::string>& system,
                 std::string_view tools) {
  JsonWriter out;
  write_gemini_contents(request.messages, request.tool_names(), out.begin_object().key("contents"));
  out.member("system_instruction", system).key("tools").raw(tools.empty() ? "null" : tools);
  request.log.raw_request(out.end_object().take());
}

}  // namespace

Result<std::string> gemini_method_url(std::string_view base_url, std::string_view model,
                                      std::string_view method) {
  const std::string base_text = normalize_base_url(base_url);
  // The "models/" in front also keeps the colon out of the first path segment, where a relative
  // address would have it read as the end of a scheme.
  const std::string path =
      fmt::format("{}{}:{}", model.starts_with("models/") ? "" : "models/", model, method);
  TRY(const net::Url base, net::Url::parse(base_text));
  TRY(const net::Url url, base.resolve(path));
  return url.str();
}

Result<std::string> gemini_models_url(std::string_view base_url) {
  TRY(const net::Url base, net::Url::parse(normalize_base_url(base_url)));
  TRY(const net::Url url, base.resolve("models?pageSize=1000"));
  return url.str();
}

Result<std::string> write_gemini_request(const ProviderSettings& settings,
                                         const ChatRequest& request) {
  // This is a view, so the encoded text must stay alive until the body is written.
  std::string_view tools;
  if (request.has_tools()) {
    TRY(tools, request.tools->encoded(to_gemini_tools, CallNameRule::Gemini));
  }
  // The contents leave out system messages, so their text has to travel here. A prompt "A" and a
  // system message "B" go out as "A\nB".
  const auto system = system_text(settings.system_prompt, request.messages);
  if (packet_log_enabled()) log_request(request, system, tools);

  JsonWriter out;
  write_gemini_contents(request.messages, request.tool_names(), out.begin_object().key("contents"));
  if (system) {
    out.key("systemInstruction").begin_object().key("parts").begin_array();
    out.begin_object().member("text", *system).end_object();
    out.end_array().end_object();
  }
  if (!tools.empty()) out.key("tools").raw(tools);
  const SamplingFields sampling = sampling_fields(settings);
  out.key("generationConfig").begin_object();
  if (sampling.temperature) out.member("temperature", static_cast<float>(*sampling.temperature));
  if (sampling.top_p) out.member("topP", static_cast<float>(*sampling.top_p));
  // The limit is sent with every request, whereas an unset temperature or top_p is left out. A
  // count above 2147483647 goes out as 2147483647 instead of wrapping to a negative one.
  out.member("maxOutputTokens", saturating_cast<std::int32_t>(request.output_tokens)).end_object();
  return out.end_object().take();
}

}  // namespace zelvane::providers::gemini
