#include <algorithm>

#include "base/charset.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/content_decoding.h"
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

// The type and subtype, lower-cased, without parameters.
std::string media_type_of(std::string_view content_type) {
  return to_ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
}

// Documents, images, archives and the like would come back as a page of replacement characters.
bool is_text_type(std::string_view media_type) {
  constexpr std::string_view TEXT_MARKS[] = {"json",       "xml",        "html",
                                             "javascript", "ecmascript", "yaml",
                                             "toml",       "csv",        "x-www-form-urlencoded"};
  if (media_type.empty() || media_type.starts_with("text/")) return true;
  return std::ranges::any_of(TEXT_MARKS, [&](auto mark) { return contains(media_type, mark); });
}

// A page is read whole or, where it is longer than the limit, as far as the limit.
struct BodyText {
  std::string text;
  bool whole = false;
};

// What the start of a document of `content_type` is searched for to learn its character set.
Markup markup_of(std::optional<std::string_view> content_type) {
  // A body of no stated type is taken for what it declares, as for HTML.
  if (!content_type) return Markup::Html;
  const std::string media_type = media_type_of(*content_type);
  const bool html = contains(media_type, "html");
  if (contains(media_type, "xml")) return html ? Markup::Xhtml : Markup::Xml;
  return html ? Markup::Html : Markup::None;
}

// The text of the body, decoded, until `limit` bytes of text have come of it, or the body's bytes
// pass the request's own limit. Unless the Content-Type names a character set that browsers read,
// it is the one that the document's start declares.
Result<BodyText> read_text(net::HttpResponse& response, std::size_t limit, const Context& context) {
  std::string head;
  bool ended = false;
  while (!ended && head.size() < std::min(CHARSET_SNIFF_BYTES, limit)) {
    TRY(const std::string_view bytes, response.read(context));
    head += bytes;
    ended = bytes.empty();
  }
  const DeclaredCharset declared =
      declared_charset(head, markup_of(response.printable_header("content-type")));
  const std::string header_label = encoding_of_label(charset_of(content_type_of(response)));
  // A byte-order mark cannot be mistaken, so it outweighs the header, as in browsers.
  CharsetDecoder decoder(declared.mark_bytes > 0 || header_label.empty() ? declared.label
                                                                         : header_label);
  BodyText body;
  // An empty piece would end the decoder's input.
  const auto decode = [&](std::string_view bytes) {
    if (!bytes.empty()) decoder.decode(bytes, body.text);
  };
  decode(std::string_view(head).substr(declared.mark_bytes));
  while (!ended && body.text.size() < limit) {
    auto bytes = response.read(context);
    if (!bytes && bytes.error().is(ErrorKind::TooLarge)) break;
    if (!bytes) return fail(std::move(bytes.error()));
    decode(*bytes);
    ended = bytes->empty();
  }
  decoder.decode({}, body.text);
  body.whole = ended;
  return body;
}

// The length of the body as its head declares it, when it is not coded.
std::optional<std::uint64_t> declared_size(const net::HttpResponse& response) {
  if (response.combined_header("content-encoding")) return std::nullopt;
  return parse_number<std::uint64_t>(response.header("content-length").value_or(""));
}

// Reads the body until its end, or past `limit`, and gives the number of its bytes.
Result<std::uint64_t> count_body(net::HttpResponse& response, std::size_t limit,
                                 const Context& context) {
  std::uint64_t size = 0;
  while (size < limit) {
    TRY(const std::string_view bytes, response.read(context));
    if (bytes.empty()) break;
    size += bytes.size();
  }
  return size;
}

std::string convert(std::string body, std::string_view content_type, std::string_view format) {
  if (!contains(content_type, "html")) return body;
  if (format == "markdown" || format == "md") return render_html(body, TextFormat::Markdown);
  if (format == "text") return render_html(body, TextFormat::Plain);
  return body;
}

// `size` is what was read, which reading stops just past the limit.
FetchOutcome too_large(std::uint64_t size, int status) {
  return {.size = size,
          .summary = "Error: response too large",
          .error = fmt::format("Response too large (max {}MB)", MAX_BODY_SIZE >> 20),
          .status_code = status};
}

// "HTTP error: 500 Internal Server Error", and the start of what the server said.
Result<FetchOutcome> refused(net::HttpResponse& response, const Context& context) {
  constexpr std::size_t SHOWN_BYTES = 2000;
  FetchOutcome outcome{.summary = fmt::format("Error: HTTP {}", response.status()),
                       .error = "HTTP error: " + response.status_text(),
                       .status_code = response.status()};
  const auto said = read_text(response, SHOWN_BYTES, context);
  if (said && !is_blank(said->text)) {
    *outcome.error += fmt::format(": {}", first_bytes(trim(said->text), SHOWN_BYTES));
  }
  return outcome;
}

Result<FetchOutcome> fetch_url(const net::Url& url, const CoreFetchRequest& request,
                               const Context& context) {
  if (url.scheme != "http" && url.scheme != "https") {
    return FetchOutcome{.summary = "Error: unsupported protocol",
                        .error = "Only HTTP and HTTPS protocols are supported"};
  }
  const std::chrono::milliseconds timeout(std::min(request.timeout, MAX_TIMEOUT_MS));
  const Context limited = context.with_timeout(timeout);
  // One byte past the limit tells a body that is too large from one that just fits. The limit is
  // on the text, which UTF-16 takes two bytes of the body for each byte of ASCII to give.
  constexpr std::size_t READ_LIMIT = MAX_BODY_SIZE + 1;
  net::HttpRequest get{.url = url.str(), .user_agent = "", .max_body_bytes = 2 * READ_LIMIT};
  TRY(net::HttpResponse response,
      net::send(std::move(get), limited).prefixed("Failed to send request"));

  if (const auto encoding =
          net::undecodable_encoding(response.combined_header("content-encoding").value_or(""))) {
    return FetchOutcome{.summary = "Error: unsupported content encoding",
                        .error = fmt::format("Unsupported content encoding: {}", *encoding),
                        .status_code = response.status()};
  }
  if (!response.ok()) return refused(response, limited);
  const std::string media_type = media_type_of(content_type_of(response));
  if (!is_text_type(media_type)) {
    std::optional<std::uint64_t> bytes = declared_size(response);
    if (!bytes) {
      TRY(bytes,
          count_body(response, READ_LIMIT, limited).prefixed("Failed to read response body"));
      if (*bytes > MAX_BODY_SIZE) return too_large(*bytes, response.status());
    }
    return FetchOutcome{
        .size = *bytes,
        .summary = "Error: unsupported content type",
        .error = fmt::format("Unsupported content type {} ({} bytes): only text can be fetched",
                             repair_utf8(media_type), *bytes),
        .status_code = response.status()};
  }

  TRY(BodyText body,
      read_text(response, READ_LIMIT, limited).prefixed("Failed to read response body"));
  if (!body.whole || body.text.size() > MAX_BODY_SIZE) {
    return too_large(body.text.size(), response.status());
  }
  FetchOutcome outcome{.size = body.text.size(), .status_code = response.status()};
  outcome.content = convert(std::move(body.text), content_type_of(response), request.format);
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
