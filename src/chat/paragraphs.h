#pragma once

#include <string>
#include <string_view>

namespace zelvane::chat {

// Appends `paragraph` to `text`, with an empty line between them when neither is empty.
inline void append_paragraph(std::string& text, std::string_view paragraph) {
  if (!text.empty() && !paragraph.empty()) text += "\n\n";
  text += paragraph;
}

}  // namespace zelvane::chat
