#pragma once

#include <string>
#include <string_view>

namespace zelvane::tools {

enum class TextFormat { Markdown, Plain };

// What a reader sees of a page: its text with headings, lists, quotations, links, code and tables.
// Plain text is wrapped at 100 columns. Takes any UTF-8, in time linear in its size.
std::string render_html(std::string_view html, TextFormat format);

}  // namespace zelvane::tools
