#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelvane::inline base {

// The name of the character set that `label` stands for in browsers, such as "windows-1252" for
// "latin1"; empty for a label that they ignore, such as "utf-7" or "utf-32".
std::string encoding_of_label(std::string_view label);

// The `charset` parameter of a Content-Type header; empty when it has none.
std::string charset_of(std::string_view content_type);

// How a document names its own character set, when its Content-Type names none.
struct DeclaredCharset {
  std::string label;           // A name of `encoding_of_label`; empty when the document names none.
  std::size_t mark_bytes = 0;  // Of a leading byte-order mark, which is not part of the text.
};

// Bytes the document's own declaration is looked for in, from its start.
inline constexpr std::size_t CHARSET_SNIFF_BYTES = 1024;

// Which declarations of its character set a document may hold.
enum class Markup {
  None,   // Text such as a script or JSON, which may quote a declaration and mean nothing by it.
  Html,   // A `<meta charset>` or `<meta http-equiv="Content-Type">`, outside comments.
  Xml,    // The `encoding` of an `<?xml ...?>` declaration at its start.
  Xhtml,  // Either, the XML declaration first.
};

// A byte-order mark decides first, then the declaration that `markup` allows within the first
// CHARSET_SNIFF_BYTES of `head`, as browsers read them.
DeclaredCharset declared_charset(std::string_view head, Markup markup);

// Turns text in a named character set into UTF-8 as its bytes arrive, which may be cut anywhere.
// What is malformed becomes U+FFFD. Not thread-safe.
class CharsetDecoder {
 public:
  // `label` is read as a browser reads it; one that is empty or that browsers ignore stands for
  // UTF-8.
  explicit CharsetDecoder(std::string_view label);
  ~CharsetDecoder();

  // Appends to `text`. Empty `bytes` mark the end of the input.
  void decode(std::string_view bytes, std::string& text);

 private:
  struct State;

  std::unique_ptr<State> state_;
};

}  // namespace zelvane::inline base
