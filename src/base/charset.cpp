#include "base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/text.h"

namespace zelvane::inline base {
namespace {

struct Encoding {
  std::string_view name;
  std::initializer_list<std::string_view> labels;
};

// The character sets that browsers read, by the labels that name them; any other label is ignored.
const Encoding ENCODINGS[] = {
    {"UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
      "x-sjis"}},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement",
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// The converter of the library that reads a character set as browsers do.
std::string converter_name(std::string_view label) {
  const std::string name = encoding_of_label(label);
  // A superset, which pages labelled with the subset are commonly written in.
  if (name == "GBK") return "gb18030";
  if (name == "ISO-8859-8-I") return "ISO-8859-8";
  if (name == "x-user-defined") return "windows-1252";
  // The library would take an unknown name for that of a file to load.
  UErrorCode status = U_ZERO_ERROR;
  const char* known = name.empty() ? nullptr : ucnv_getAlias(name.c_str(), 0, &status);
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

std::string encoding_of_label(std::string_view label) {
  const std::string key = to_ascii_lower(trim(label));
  for (const Encoding& encoding : ENCODINGS) {
    if (std::ranges::find(encoding.labels, key) != encoding.labels.end()) {
      return std::string(encoding.name);
    }
  }
  return {};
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

// A document read as ASCII cannot be in UTF-16, so browsers take such a declaration for UTF-8.
// Empty for a label that names no character set that browsers read.
std::string readable_encoding(std::string_view label) {
  std::string name = encoding_of_label(label);
  if (name.starts_with("UTF-16")) return "UTF-8";
  if (name == "x-user-defined") return "windows-1252";
  return name;
}

// The value that follows "charset" and `=` in a `content` attribute, as in "text/html;
// charset=koi8-r"; empty when there is none.
std::string charset_in_content(std::string_view value) {
  for (std::size_t at = value.find("charset"); at != std::string_view::npos;
       at = value.find("charset", at)) {
    std::size_t next = at + 7;
    while (next < value.size() && is_space(value[next])) ++next;
    if (next == value.size()) return {};
    if (value[next] != '=') {
      at = next;
      continue;
    }
    ++next;
    while (next < value.size() && is_space(value[next])) ++next;
    if (next == value.size()) return {};
    if (value[next] == '"' || value[next] == '\'') {
      const std::size_t end = value.find(value[next], next + 1);
      if (end == std::string_view::npos) return {};
      return std::string(value.substr(next + 1, end - next - 1));
    }
    std::size_t end = next;
    while (end < value.size() && !is_space(value[end]) && value[end] != ';') ++end;
    return std::string(value.substr(next, end - next));
  }
  return {};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Attribute {
  std::string name;
  std::string value;
};

// Reads the start of a page as browsers do before they parse it, to find the character set that a
// `<meta>` declares: comments and the attributes of other tags are passed over, so that neither a
// commented-out declaration nor one quoted in an attribute's value counts.
class MetaScanner {
 public:
  explicit MetaScanner(std::string_view head) : text_(head) {}

  std::string charset() {
    while (at_ < text_.size()) {
      if (starts("<!--")) {
        // The "--" of the opening may close it, as in "<!-->".
        const std::size_t end = text_.find("-->", at_ + 2);
        if (end == std::string_view::npos) return {};
        at_ = end + 3;
      } else if (starts_ignoring_case("<meta") && at_ + 5 < text_.size() &&
                 (is_space(text_[at_ + 5]) || text_[at_ + 5] == '/')) {
        at_ += 6;
        if (std::string label = meta_tag(); !label.empty()) return label;
      } else if (is_tag_start()) {
        skip_tag();
      } else if (starts("<!") || starts("</") || starts("<?")) {
        const std::size_t end = text_.find('>', at_ + 2);
        if (end == std::string_view::npos) return {};
        at_ = end + 1;
      } else {
        ++at_;
      }
    }
    return {};
  }

 private:
  bool starts(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }
  bool starts_ignoring_case(std::string_view prefix) const {
    return equals_ignore_ascii_case(text_.substr(at_, prefix.size()), prefix);
  }
  char at(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }

  // "<" and a letter, or "</" and a letter.
  bool is_tag_start() const {
    if (at(at_) != '<') return false;
    const std::size_t name = at(at_ + 1) == '/' ? at_ + 2 : at_ + 1;
    return is_ascii_alpha(at(name));
  }

  // Passes over the tag's name and each of its attributes, so that a `>` in a quoted value does
  // not end it.
  void skip_tag() {
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '>') ++at_;
    while (next_attribute()) {
    }
    if (at_ < text_.size()) ++at_;
  }

  // The character set that the attributes of a `<meta>` declare, if they declare one that is
  // known: `charset`, or `http-equiv="content-type"` with a `content` that names one.
  std::string meta_tag() {
    std::vector<std::string> seen;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    // Empty once a `charset` attribute named a label that is not known: later ones do not replace
    // it. A `content` naming such a label declares nothing, and leaves it to a `charset`.
    std::optional<std::string> charset;
    while (auto attribute = next_attribute()) {
      if (std::ranges::find(seen, attribute->name) != seen.end()) continue;
      seen.push_back(attribute->name);
      if (attribute->name == "http-equiv") {
        got_pragma |= attribute->value == "content-type";
      } else if (attribute->name == "content" && !charset) {
        if (std::string encoding = readable_encoding(charset_in_content(attribute->value));
            !encoding.empty()) {
          charset = std::move(encoding);
          need_pragma = true;
        }
      } else if (attribute->name == "charset" && !charset) {
        charset = readable_encoding(attribute->value);
        need_pragma = false;
      }
    }
    if (!need_pragma || (*need_pragma && !got_pragma)) return {};
    return charset.value_or("");
  }

  // The next attribute of a tag, lower-cased, or nothing at its `>` or the end of the text.
  std::optional<Attribute> next_attribute() {
    while (at_ < text_.size() && (is_space(text_[at_]) || text_[at_] == '/')) ++at_;
    if (at_ >= text_.size() || text_[at_] == '>') return std::nullopt;
    Attribute attribute;
    for (;; ++at_) {
      if (at_ >= text_.size()) return std::nullopt;
      const char c = text_[at_];
      if (c == '=' && !attribute.name.empty()) break;
      if (is_space(c)) {
        while (at_ < text_.size() && is_space(text_[at_])) ++at_;
        if (at(at_) != '=') return attribute;
        break;
      }
      if (c == '/' || c == '>') return attribute;
      attribute.name += lower(c);
    }
    ++at_;  // The `=`.
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
    if (at_ >= text_.size()) return std::nullopt;
    if (const char quote = text_[at_]; quote == '"' || quote == '\'') {
      const std::size_t end = text_.find(quote, at_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      attribute.value = to_ascii_lower(text_.substr(at_ + 1, end - at_ - 1));
      at_ = end + 1;
      return attribute;
    }
    if (text_[at_] == '>') return attribute;
    const std::size_t start = at_;
    while (at_ < text_.size() && !is_space(text_[at_]) && text_[at_] != '>') ++at_;
    if (at_ >= text_.size()) return std::nullopt;
    attribute.value = to_ascii_lower(text_.substr(start, at_ - start));
    return attribute;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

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
  return valid ? readable_encoding(label) : std::string();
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
    label = MetaScanner(head).charset();
  }
  return {.label = std::move(label)};
}

}  // namespace zelvane::inline base
