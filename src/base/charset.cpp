#include "base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace zelvane::inline base {
namespace {

// Pages labelled with one of these are commonly written in its superset.
std::string converter_name(std::string_view label) {
  std::string name = to_ascii_lower(label);
  if (is_one_of(name, {"iso-8859-1", "latin1", "ascii", "us-ascii"})) return "windows-1252";
  if (is_one_of(name, {"gb2312", "gbk"})) return "gb18030";
  // Without a byte-order mark the library would read these as big-endian, and browsers as little.
  if (is_one_of(name,
                {"utf-16", "unicode", "csunicode", "ucs-2", "iso-10646-ucs-2", "unicodefeff"})) {
    return "UTF-16LE";
  }
  // The library would take an unknown name for that of a file to load.
  UErrorCode status = U_ZERO_ERROR;
  const char* known = ucnv_getAlias(name.c_str(), 0, &status);
  return known ? known : "UTF-8";
}

// The library's own substitute is a control character in some character sets.
void write_replacement(const void*, UConverterToUnicodeArgs* arguments, const char*, std::int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(arguments, u"\uFFFD", 1, 0, status);
}

icu::LocalUConverterPointer open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUConverterPointer converter(ucnv_open(name.c_str(), &status));
  ucnv_setToUCallBack(converter.getAlias(), write_replacement, nullptr, nullptr, nullptr, &status);
  return converter;
}

}  // namespace

struct CharsetDecoder::State {
  icu::LocalUConverterPointer source;
  icu::LocalUConverterPointer target = open_converter("UTF-8");
  // The UTF-16 between the two converters.
  std::array<UChar, 1024> pivot{};
  UChar* pivot_read = pivot.data();
  UChar* pivot_written = pivot.data();
};

CharsetDecoder::CharsetDecoder(std::string_view label) : state_(std::make_unique<State>()) {
  state_->source = open_converter(converter_name(label));
  if (state_->source.isNull()) state_->source = open_converter("UTF-8");
}

CharsetDecoder::~CharsetDecoder() = default;

void CharsetDecoder::decode(std::string_view bytes, std::string& text) {
  const char* next = bytes.empty() ? "" : bytes.data();
  const char* const end = next + bytes.size();
  std::array<char, 16384> buffer;
  for (UErrorCode status = U_BUFFER_OVERFLOW_ERROR; status == U_BUFFER_OVERFLOW_ERROR;) {
    status = U_ZERO_ERROR;
    char* written = buffer.data();
    ucnv_convertEx(state_->target.getAlias(), state_->source.getAlias(), &written, buffer.end(),
                   &next, end, state_->pivot.data(), &state_->pivot_read, &state_->pivot_written,
                   state_->pivot.end(), /*reset=*/false, /*flush=*/bytes.empty(), &status);
    text.append(buffer.data(), written);
  }
}

std::string charset_of(std::string_view content_type) {
  constexpr std::string_view KEY = "charset=";
  for (const std::string_view parameter : split(content_type, ';')) {
    const std::string text = to_ascii_lower(trim(parameter));
    if (text.starts_with(KEY)) return replace_all(text.substr(KEY.size()), "\"", "");
  }
  return {};
}

namespace {

constexpr std::pair<std::string_view, std::string_view> MARKS[] = {
    {"\xEF\xBB\xBF", "utf-8"}, {"\xFE\xFF", "utf-16be"}, {"\xFF\xFE", "utf-16le"}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_label_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
}

// The value after the first "charset" that `=` follows within `tag`, without its quotes.
std::string charset_in(std::string_view tag) {
  for (std::size_t at = tag.find("charset"); at != std::string_view::npos;
       at = tag.find("charset", at + 1)) {
    std::size_t next = at + 7;
    while (next < tag.size() && is_space(tag[next])) ++next;
    if (next == tag.size() || tag[next] != '=') continue;
    ++next;
    while (next < tag.size() && (is_space(tag[next]) || tag[next] == '"' || tag[next] == '\'')) {
      ++next;
    }
    std::size_t end = next;
    while (end < tag.size() && is_label_char(tag[end])) ++end;
    if (end > next) return std::string(tag.substr(next, end - next));
  }
  return {};
}

// A document read as ASCII cannot be in UTF-16, so browsers take such a declaration for UTF-8.
std::string readable_label(std::string label) {
  if (label.starts_with("utf-16")) return "utf-8";
  return label;
}

std::string meta_charset(std::string_view head) {
  const std::string text = to_ascii_lower(head.substr(0, CHARSET_SNIFF_BYTES));
  for (std::size_t at = text.find("<meta"); at != std::string::npos;
       at = text.find("<meta", at + 1)) {
    const std::size_t end = text.find('>', at);
    std::string label = charset_in(std::string_view(text).substr(at, end - at));
    if (!label.empty()) return readable_label(std::move(label));
  }
  return {};
}

// The value of `encoding` in an XML declaration, which only the very start of a document holds.
std::string xml_encoding(std::string_view head) {
  if (!head.starts_with("<?xml")) return {};
  const std::string text = to_ascii_lower(head.substr(0, head.find("?>")));
  const std::size_t at = text.find("encoding");
  if (at == std::string::npos) return {};
  std::size_t next = at + 8;
  while (next < text.size() && is_space(text[next])) ++next;
  if (next == text.size() || text[next] != '=') return {};
  ++next;
  while (next < text.size() && is_space(text[next])) ++next;
  if (next == text.size() || (text[next] != '"' && text[next] != '\'')) return {};
  const char quote = text[next++];
  const std::size_t end = text.find(quote, next);
  if (end == std::string::npos) return {};
  std::string label = text.substr(next, end - next);
  const bool valid = !label.empty() && std::ranges::all_of(label, is_label_char);
  return valid ? readable_label(std::move(label)) : std::string();
}

}  // namespace

DeclaredCharset declared_charset(std::string_view head, Markup markup) {
  for (const auto& [mark, label] : MARKS) {
    if (head.starts_with(mark)) return {.label = std::string(label), .mark_bytes = mark.size()};
  }
  head = head.substr(0, CHARSET_SNIFF_BYTES);
  std::string label;
  if (markup == Markup::Xml || markup == Markup::Xhtml) label = xml_encoding(head);
  if (label.empty() && (markup == Markup::Html || markup == Markup::Xhtml)) {
    label = meta_charset(head);
  }
  return {.label = std::move(label)};
}

}  // namespace zelvane::inline base
