#include <algorithm>

#include "base/charset.h"
#include "base/text.h"
#include "net/http.h"
#include "net/url.h"
#include "tools/builtin/factories.h"
#include "tools/builtin/html.h"
#include "tools/builtin_tool.h"

namespace zelvane::tools {
namespace {

constexpr std::uint64_t MAX_TIMEOUT_MS = 120000;
constexpr std::size_t MAX_BODY_SIZE = 5 << 20;

constexpr std::string_view PARAMETERS = R"json({
  "type": "object",
  "properties": {
    "url": {"type": "string", "description": "The URL to fetch content from (HTTP or HTTPS only)"},
    "format": {
      "type": "string",
      "enum": ["text", "markdown", "html"],
      "description": "Output format: 'text' for plain text, 'markdown' for markdown, 'html' for raw HTML"
    },
    "timeout": {
      "type": "integer",
      "maximum": 120000,
      "description": "Request timeout in milliseconds (max 120000ms). Default: 30000ms"
    }
  },
  "required": ["url", "format"]
})json";

struct CoreFetchRequest {
  std::string url;
  std::string format;
  std::uint64_t timeout = 30000;  // In milliseconds.

  static constexpr auto fields() {
    using Self = CoreFetchRequest;
    return std::tuple{field("url", &Self::url).required(),
                      field("format", &Self::format).required(),
                      field("timeout", &Self::timeout).read_with(read_count)};
  }
};

struct FetchOutcome {
  std::string content;
  std::uint64_t size = 0;  // Of the decoded body, before any conversion.
  std::string summary;
  std::optional<std::string> error;
  std::optional<int> status_code;
};

std::string_view content_type_of(const net::HttpResponse& response) {
  return response.printable_header("content-type").value_or("text/plain");
}

// Stops as soon as the text is over the limit.
Result<std::string> read_body(net::HttpResponse& response, const Context& context) {
  CharsetDecoder decoder(charset_of(content_type_of(response)));
  std::string text;
  while (text.size() <= MAX_BODY_SIZE) {
    TRY(const std::string_view bytes, response.read(context));
    decoder.decode(bytes, text);
    if (bytes.empty()) break;
  }
  return text;
}

std::string convert(std::string body, std::string_view content_type, std::string_view format) {
  if (!contains(content_type, "html")) return body;
  if (format == "markdown" || format == "md") return render_html(body, TextFormat::Markdown);
  if (format == "text") return render_html(body, TextFormat::Plain);
  return body;
}

Result<FetchOutcome> fetch_url(const net::Url& url, const CoreFetchRequest& request,
                               const Context& context) {
  if (url.scheme != "http" && url.scheme != "https") {
    return FetchOutcome{.summary = "Error: unsupported protocol",
                        .error = "Only HTTP and HTTPS protocols are supported"};
  }
  const std::chrono::milliseconds timeout(std::min(request.timeout, MAX_TIMEOUT_MS));
  net::HttpRequest get{.url = url.str(), .user_agent = "", .decompress = false};
  TRY(net::HttpResponse response,
      net::send(std::move(get), context.with_timeout(timeout)).wrapped("Failed to send request"));

  FetchOutcome outcome{.status_code = response.status()};
  if (!response.ok()) {
    outcome.summary = fmt::format("Error: HTTP {}", response.status());
    outcome.error = "HTTP error: " + response.status_text();
    return outcome;
  }
  TRY(std::string body,
      read_body(response, context.with_timeout(timeout)).wrapped("Failed to read response body"));
  outcome.size = body.size();
  if (body.size() > MAX_BODY_SIZE) {
    outcome.summary = "Error: response too large";
    outcome.error = "Response too large (max 5MB)";
    return outcome;
  }
  outcome.content = convert(std::move(body), content_type_of(response), request.format);
  outcome.summary = fmt::format("{} lines", count_lines(outcome.content));
  return outcome;
}

ToolResult make_result(const CoreFetchRequest& request, FetchOutcome outcome) {
  ToolResult result{.success = !outcome.error, .stdout_text = outcome.content};
  result.data["content"] = std::move(outcome.content);
  result.data["metadata"] = {
      {"format", request.format}, {"size", outcome.size}, {"url", request.url}};
  result.data["response_summary"] = outcome.summary;
  if (outcome.status_code) result.data["status_code"] = *outcome.status_code;
  if (outcome.error) {
    result.data["error"] = result.stderr_text = *outcome.error;
    result.output_summary = outcome.summary;
  }
  return result;
}

class CoreFetchTool final : public BuiltinTool<CoreFetchRequest> {
 public:
  explicit CoreFetchTool(const config::ToolFetchConfig& settings)
      : BuiltinTool(settings.tool_name, settings.description, ToolKind::Fetch,
                    ToolOperation::Explored, PARAMETERS) {}

 private:
  std::string key_of(const CoreFetchRequest& request, Access) const override {
    return text_key(request.url);
  }

  Result<ToolResult> run(const CoreFetchRequest& request, const Invocation& invocation,
                         const Context& context) const override {
    TRY(const net::Url url, net::Url::parse(request.url).wrapped("Invalid URL format"));
    TRY(FetchOutcome outcome, fetch_url(url, request, context));
    ToolResult result = make_result(request, std::move(outcome));
    result.response_summary = elapsed_text(context.now() - invocation.started);
    return result;
  }
};

}  // namespace

ToolPtr make_fetch_tool(const config::ToolFetchConfig& settings) {
  return std::make_shared<CoreFetchTool>(settings);
}

}  // namespace zelvane::tools
