#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::tools {

struct HtmlToken {
  enum class Kind { Text, StartTag, EndTag };

  Kind kind = Kind::Text;
  std::string text;  // Decoded text, or a tag's name in lower case.
  std::vector<std::pair<std::string_view, std::string_view>> attributes;  // As written.

  // The decoded value; empty when there is no such attribute.
  std::string attribute(std::string_view name) const;
};

// Cuts any text into tags and text, leaving out comments, scripts, styles, templates and the
// title. It builds no tree and looks at each byte a bounded number of times; libxml2's parser
// drops what is nested deeper than 256, and takes quadratic time over stray end tags and over a
// tag with many attributes.
class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view html) : rest_(html) {}

  std::optional<HtmlToken> next();

 private:
  std::string_view take(std::size_t size);
  void skip_past(std::string_view mark);
  void skip_to_end_tag(std::string_view name);
  HtmlToken read_tag(HtmlToken::Kind kind);
  void read_attribute(HtmlToken& tag);

  std::string_view rest_;
};

}  // namespace zelvane::tools
