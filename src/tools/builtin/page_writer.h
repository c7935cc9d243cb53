#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::tools {

// The words of one line, with the marks of emphasis, code and links around them. A mark is written
// only once there is a word inside it, and hugs its words.
class InlineText {
 public:
  enum class Style { Strong, Emphasis, Code, Link };

  // Runs of white space become single blanks.
  void add_text(std::string_view text);
  void add_space() { space_due_ = true; }
  // A style that is open already stays as it is.
  void open(Style style, std::string opener, std::string closer);
  void close(Style style);

  // Ends the line. Open styles go on in the next one, except for a link that has been written.
  std::string take();

 private:
  struct Mark {
    Style style;
    std::string opener;
    std::string closer;
    bool written = false;
  };

  void add_word(std::string_view word);
  void close_marks_from(std::size_t first);

  std::string text_;
  bool space_due_ = false;
  std::vector<Mark> marks_;
};

// Lays out lines inside lists and quotations.
class PageWriter {
 public:
  enum class Container { BulletList, NumberedList, Quote };

  void open(Container kind, std::uint64_t first_number = 1);
  void close(Container kind);
  bool is_in_list() const;
  // The next line starts an item of the innermost list.
  void start_item();

  // Puts an empty line between the last line and the next.
  void separate() { gap_due_ = true; }
  void write_line(std::string_view line);
  // Breaks `text` so that no line, its indentation included, is wider than `width` columns.
  void write_wrapped(std::string_view text, std::size_t width);

  std::string take() { return std::move(page_); }

 private:
  // Deeper containers are not drawn, or the indentation would grow with the square of the input.
  static constexpr std::size_t MAX_DEPTH = 10;
  // Nor is any drawn past this size: before short lines, indentation multiplies a page.
  static constexpr std::size_t MAX_INDENTED_SIZE = 8 << 20;

  struct Level {
    Container kind;
    std::uint64_t next_number;
    std::string indent;
    std::optional<std::string> marker;  // In place of the indent, once.
  };

  std::string page_;
  bool gap_due_ = false;
  std::vector<Level> levels_;
  std::size_t undrawn_levels_ = 0;
};

}  // namespace zelvane::tools
