#include "providers/anthropic/request_builder.h"

#include "base/json.h"
#include "base/saturating.h"
#include "base/text.h"
#include "providers/anthropic/history.h"
#include "providers/history_reading.h"
#include "providers/request_fields.h"
#include "providers/tool_schema.h"

namespace zelvane::providers::anthropic {
namespace {

std::optional<SystemParam> to_system_param(std::optional<std::string> text, bool prompt_caching) {
  if (!text || is_blank(*text)) return std::nullopt;
  if (!prompt_caching) return std::move(*text);
  return std::vector{SystemBlock{.text = std::move(*text), .cache_control = CacheControl{}}};
}

template <bool FOR_OFFICIAL_HOST>
Result<std::string> encode_tools(JsonView definitions) {
  std::vector<ToolParam> tools;
  for (const JsonView definition : definitions.elements()) {
    const JsonView function = definition["function"];
    if (definition["type"].text() != "function" || !function["name"].is_string()) continue;
    const std::string name(function["name"].text());
    const JsonView schema = function["parameters"];
    std::string input_schema = R"({"type":"object"})";
    if (schema.exists()) {
      input_schema =
          dump_json(schema_for_protocol(name, to_json(schema), SchemaRules::MessagesApi));
    }
    tools.push_back({.name = name,
                     .description = std::string(function["description"].text()),
                     .input_schema = {std::move(input_schema)}});
    if (!FOR_OFFICIAL_HOST) tools.back().disable_user_input = true;
  }
  return write_tool_params(tools);
}

}  // namespace

Result<MessagesRequest> to_anthropic_request(const ProviderSettings& settings, RequestStyle style,
                                             const ChatRequest& request) {
  MessagesRequest built{
      .model = settings.model,
      .max_tokens = saturating_cast<std::uint32_t>(request.output_tokens),
      .messages = to_anthropic_history(
          request.messages, request.tool_names(),
          request.tools ? request.tools->offered_keys(SchemaRules::MessagesApi) : nullptr,
          style.prompt_caching),
      .system = to_system_param(system_text(settings.system_prompt, request.messages),
                                style.prompt_caching)};
  const SamplingFields sampling = sampling_fields(settings);
  if (sampling.temperature) built.temperature = static_cast<float>(*sampling.temperature);
  if (sampling.top_p) built.top_p = static_cast<float>(*sampling.top_p);
  if (request.has_tools()) {
    TRY(const std::string_view tools,
        request.tools->encoded(style.official_host ? encode_tools<true> : encode_tools<false>,
                               CallNameRule::Plain));
    if (tools != "[]") built.tools = BorrowedJson{tools};
  }
  return built;
}

}  // namespace zelvane::providers::anthropic
