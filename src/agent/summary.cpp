#include "agent/summary.h"

#include <algorithm>

#include "agent/context_usage.h"
#include "agent/output_budget.h"
#include "agent/retry_plan.h"
#include "agent/token_accounting.h"
#include "agent/token_estimate.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/secrets.h"
#include "base/shorten.h"
#include "base/text.h"
#include "providers/handle_cache.h"

namespace zelvane::agent {
namespace {

constexpr std::uint32_t MAX_REPLY_TOKENS = 8192;
// Of the window, the part that a summary request leaves free for errors of the estimate.
constexpr std::uint32_t WINDOW_MARGIN_DIVISOR = 10;
// Enough of a line of events to tell which message it was.
constexpr std::size_t MIN_EVENT_LINE_BYTES = 32;

// Asks for nothing but a <summary> block of JSON with nine fixed keys, which names code instead of
// copying it, holds no secret, and keeps to the configured language and length.
std::string system_prompt(const config::SessionCompactionConfig& settings) {
  const std::string language = to_lower(trim(settings.sess_compress_summary_output_language));
  const std::string language_line = language.empty() || language == "auto"
                                        ? "- 语言跟随对话主语言（auto）。"
                                        : fmt::format("- 输出语言固定为：{}。", language);
  return fmt::format(
      "你是一个会话压缩器。你会收到旧对话与工具轨迹，请生成结构化摘要。\n\n"
      "要求：\n"
      "- 只输出 <summary>...</summary>，不要输出任何其它文本。\n"
      "- <summary> 内必须是 JSON。\n"
      "- JSON 必须包含字段：goals,current_state,decisions,code_changes,tool_trace,"
      "errors_and_fixes,open_todos,constraints,next_steps。\n"
      "- 不要复制长段代码/长输出；用文件名、函数名、行号范围、变更意图来表达。\n"
      "- 不要包含任何密钥/令牌；发现疑似 secret 用 REDACTED 替换。\n"
      "{}\n"
      "- 目标摘要长度不超过 {} tokens。\n",
      language_line, settings.sess_compress_summary_max_tokens);
}

std::string user_prompt(std::string_view events, const std::optional<Json>& previous_summary,
                        std::string_view instructions) {
  std::vector<std::string> blocks;
  const auto add = [&](std::string_view tag, std::string_view text) {
    blocks.push_back(fmt::format("<{0}>\n{1}\n</{0}>", tag, text));
  };
  if (previous_summary) add("previous_summary_json", dump_json(*previous_summary));
  if (!is_blank(instructions)) add("instructions", trim(instructions));
  add("events", events);
  return join(blocks, "\n\n");
}

// In a small window the reply may take a quarter of it.
std::uint32_t reply_limit(std::uint32_t context_window) {
  return context_window == 0 ? MAX_REPLY_TOKENS : std::min(MAX_REPLY_TOKENS, context_window / 4);
}

// What the window leaves for the events beside the rest of the request and its reply; no limit
// when the window is unknown. A server that cuts what passes its window without a word gets no
// more than surely fits beside the output it is asked for.
std::uint32_t room_for_events(std::uint32_t window, std::uint32_t other_tokens,
                              const providers::ProviderHandle& summarizer) {
  if (window == 0) return UINT32_MAX;
  if (summarizer.cuts_silently()) {
    const std::uint64_t input =
        most_uncut_input(window, summarizer.output_asked(reply_limit(window)));
    return saturating_cast<std::uint32_t>(saturating_sub<std::uint64_t>(input, other_tokens));
  }
  const std::uint32_t margin = window / WINDOW_MARGIN_DIVISOR;
  return saturating_sub(window,
                        saturating_add(saturating_add(reply_limit(window), other_tokens), margin));
}

// Cuts the events to about `room` tokens, each line to the same share, so that every message that
// leaves the context is still seen by the summariser.
std::string fit_events(std::string_view events, std::uint32_t room,
                       const config::SessionCompactionConfig& settings) {
  const std::uint32_t tokens = estimate_text_cost(events, settings);
  if (tokens <= room) return std::string(events);
  const std::vector<std::string_view> lines = split_lines(events);
  const std::size_t share =
      std::max(events.size() * room / tokens / lines.size(), MIN_EVENT_LINE_BYTES);
  log::warn("Summarising {} lines of events cut to {} bytes each to fit the model's window",
            lines.size(), share);
  std::vector<std::string> fitted;
  fitted.reserve(lines.size());
  for (const std::string_view line : lines) fitted.push_back(truncate_with_ellipsis(line, share));
  return join(fitted, "\n");
}

providers::ProviderSettings summarizer_settings(const CompactionRequest& request,
                                                std::string prompt) {
  providers::ProviderSettings settings{.provider_id = std::string(request.provider_id),
                                       .model = std::string(request.model),
                                       .system_prompt = std::move(prompt),
                                       .output_max_tokens = reply_limit(request.context_window)};
  const auto* entry = providers::find_entry(request.providers, request.provider_id, request.model);
  if (entry) {
    if (entry->model_name == request.model) settings.model_id = entry->model_id;
    settings.protocol = entry->provider_protocol;
    settings.base_url = entry->base_url;
    settings.api_key = entry->api_key;
    // The window that the turns name, where a protocol names one: a server that is given another
    // loads the model anew, and one given none runs it in its own small default.
    settings.context_window = providers::context_window_of(entry, request.model);
  }
  return settings;
}

// Asks the summariser, trying again as a turn's own requests are: a rate limit or a passing
// failure of the provider is waited out, and a refused output limit is asked for once more at the
// maximum that the refusal names. What a refusal teaches of the model is kept with what the turns
// learnt, and what they learnt holds here too, so that no refusal is met twice. `input_estimate`
// is that of the question.
Result<chat::ChatResponse> ask_summarizer(providers::ProviderSettings settings,
                                          const chat::History& question,
                                          const CompactionRequest& request,
                                          std::uint32_t input_estimate, const Context& context) {
  RetryPlan plan;
  LearntLimits* learnt = request.learnt;
  const auto attempt = [&] {
    if (learnt) {
      settings.output_max_tokens =
          learnt->output_within(request.provider_id, request.model, settings.output_max_tokens);
    }
    const providers::ProviderHandle summarizer(settings);
    return summarizer.chat(question, nullptr, context);
  };
  const auto after_failure = [&](const Error& error) -> Result<RetryPlan::Retry> {
    if (learnt) learnt->learn(request.provider_id, request.model, error, input_estimate);
    const std::optional<RetryPlan::Retry> retry = plan.after_failure(error);
    if (!retry) return fail(error);
    if (retry->output_cap) settings.output_max_tokens = *retry->output_cap;
    if (retry->output_that_fits) {
      settings.output_max_tokens = std::min(settings.output_max_tokens, *retry->output_that_fits);
    }
    log::warn("The summariser's request failed ({}), trying again in {}ms. err={}", retry->category,
              retry->delay.count(), error);
    return *retry;
  };
  return ask_with_retries(context, attempt, after_failure);
}

// The block ends at the last closing tag, since a summary may well mention that tag.
std::optional<std::string_view> summary_block(std::string_view text) {
  constexpr std::string_view OPENING = "<summary>";
  const std::size_t start = find_text(text, OPENING);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start + OPENING.size());
  const std::size_t end = text.rfind("</summary>");
  if (end == std::string_view::npos) return std::nullopt;
  return trim(text.substr(0, end));
}

// Whether a summary holds no text at all: nothing, blank text, or only such values. The model may
// give every key of the format with nothing in it.
bool says_nothing(const Json& summary) {
  if (summary.is_string()) return is_blank(summary.get_ref<const std::string&>());
  if (!summary.is_structured()) return summary.is_null();
  return std::ranges::all_of(summary, [](const Json& value) { return says_nothing(value); });
}

Result<Json> read_reply(std::string_view reply) {
  const auto block = summary_block(reply);
  const std::string_view text = block.value_or(reply);
  if (is_blank(text)) return fail("summariser returned an empty reply");
  if (block) {
    if (auto summary = parse_json(text)) {
      // Such a summary would replace the history with nothing.
      if (says_nothing(*summary)) return fail("summariser returned an empty summary");
      return summary;
    }
  }
  return Json::object({{"raw", scrub_secrets(text)}});
}

}  // namespace

Result<Summary> summarize(std::string_view events, const std::optional<Json>& previous_summary,
                          const CompactionRequest& request,
                          const config::SessionCompactionConfig& settings, const Context& context) {
  const std::string prompt = system_prompt(settings);
  const std::uint32_t prompt_tokens = estimate_text_cost(prompt, settings);
  const std::uint32_t frame_tokens =
      estimate_text_cost(user_prompt("", previous_summary, request.instructions), settings);
  providers::ProviderSettings asking = summarizer_settings(request, prompt);
  const std::uint32_t room =
      room_for_events(request.context_window, saturating_add(prompt_tokens, frame_tokens),
                      providers::ProviderHandle(asking));
  const std::string fitted = fit_events(events, room, settings);
  const chat::History question{chat::make_message(
      chat::MessageRole::User, user_prompt(fitted, previous_summary, request.instructions))};
  const std::uint32_t input_estimate =
      saturating_add(prompt_tokens, estimate_history_tokens(question, settings));

  TRY(const chat::ChatResponse response,
      ask_summarizer(std::move(asking), question, request, input_estimate, context));
  const std::string reply = response.content.value_or("");
  return Summary{
      .content = read_reply(reply),
      .usage = usage_of_reply(response.usage, input_estimate, estimate_text_cost(reply, settings)),
      .metadata = response.metadata};
}

chat::MessagePtr session_memory_message(const Json& summary) {
  return chat::make_message(
      chat::MessageRole::System,
      fmt::format("<session_memory>\n<summary>\n{}\n</summary>\n</session_memory>",
                  dump_json_pretty(summary)));
}

bool is_session_memory(const chat::OpenAiMessage& message) {
  return message.role == chat::MessageRole::System && contains(message.content, "<session_memory>");
}

std::optional<Json> read_session_memory(const chat::OpenAiMessage& memory) {
  auto summary = parse_json(summary_block(memory.content).value_or(""));
  if (!summary) return std::nullopt;
  return std::make_optional(std::move(*summary));
}

}  // namespace zelvane::agent
