/*
 * Turns HTML into Markdown or wrapped plain text in one pass over its tokens. `render_html` hands
 * each token to an `HtmlWalker`, which looks up the role of a tag, gathers words in `line_` and
 * passes finished lines to `page_`. Two states change this path: while `code_` is set, tokens go
 * to the code block, and while `in_cell_` holds, a tag such as "p" only adds a blank and the words
 * wait for the end of the cell. `finish` has to come last, as it writes what is still pending.
 */
#include "tools/builtin/html.h"

#include <algorithm>
#include <unordered_map>

#include "base/result.h"
#include "base/text.h"
#include "tools/builtin/html_tokenizer.h"
#include "tools/builtin/page_writer.h"

namespace zelvane::tools {
namespace {

using Style = InlineText::Style;
using Container = PageWriter::Container;

constexpr std::size_t PLAIN_WIDTH = 100;

enum class Role {
  Inline,
  Line,
  Paragraph,
  Heading,
  Rule,
  BulletList,
  NumberedList,
  Item,
  Quote,
  Preformatted,
  Table,
  Row,
  Cell,
  Strong,
  Emphasis,
  Code,
  Link,
  Image
};

constexpr std::pair<Role, std::string_view> TAGS[] = {
    {Role::Line, "br div dt dd summary figcaption caption option"},
    {Role::Paragraph,
     "p dl section article aside header footer main nav figure form details address"},
    {Role::Heading, "h1 h2 h3 h4 h5 h6"},
    {Role::Rule, "hr"},
    {Role::BulletList, "ul menu"},
    {Role::NumberedList, "ol"},
    {Role::Item, "li"},
    {Role::Quote, "blockquote"},
    {Role::Preformatted, "pre"},
    {Role::Table, "table"},
    {Role::Row, "tr"},
    {Role::Cell, "td th"},
    {Role::Strong, "b strong"},
    {Role::Emphasis, "i em"},
    {Role::Code, "code kbd samp tt"},
    {Role::Link, "a"},
    {Role::Image, "img"},
};

// Expects `tag` in lower case, as the tokenizer gives it. The map is never destroyed, and its keys
// view the literals in `TAGS`. An unknown tag is `Inline`: the tag is ignored, but the text in it
// stays.
Role role_of(std::string_view tag) {
  static const auto& roles = *[] {
    auto* index = new std::unordered_map<std::string_view, Role>;
    for (const auto& [role, names] : TAGS) {
      for (const std::string_view name : split_words(names)) index->emplace(name, role);
    }
    return index;
  }();
  const auto found = roles.find(tag);
  return found == roles.end() ? Role::Inline : found->second;
}

// Empty for an address that is of no use to a reader.
std::string address_in(const HtmlToken& tag, std::string_view attribute) {
  const std::string address = tag.attribute(attribute);
  const std::string_view trimmed = trim(address);
  const bool is_useless = trimmed.starts_with("data:") || trimmed.starts_with("javascript:");
  // A blank would end the address of a Markdown link, so "a b.html" becomes "a%20b.html".
  return is_useless ? "" : join(split_words(trimmed), "%20");
}

std::string language_of(const HtmlToken& tag) {
  constexpr std::string_view PREFIX = "language-";
  const std::string classes = tag.attribute("class");
  for (const std::string_view name : split_words(classes)) {
    if (name.starts_with(PREFIX)) return std::string(name.substr(PREFIX.size()));
  }
  return {};
}

// Longer than any run of backticks in `code`.
std::string fence_for(std::string_view code) {
  // Starting at 2 makes the shortest fence three backticks; a run of four in the code gives a
  // fence of five.
  std::size_t longest = 2;
  std::size_t run = 0;
  for (const char c : code) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(longest + 1, '`');
}

// Follows the tags as they come and keeps no stack of them, so neither nesting nor a missing end
// tag can cost anything.
class HtmlWalker {
 public:
  explicit HtmlWalker(TextFormat format) : markdown_(format == TextFormat::Markdown) {}

  void add(const HtmlToken& token) {
    if (code_) {
      add_to_code(token);
    } else if (token.kind == HtmlToken::Kind::Text) {
      line_.add_text(token.text);
    } else {
      add_tag(token, role_of(token.text), token.kind == HtmlToken::Kind::StartTag);
    }
  }

  std::string finish() && {
    if (code_) end_code();
    end_row();
    return page_.take();
  }

 private:
  struct CodeBlock {
    std::string language;
    std::string text;
  };

  void add_tag(const HtmlToken& tag, Role role, bool starts) {
    switch (role) {
      case Role::Inline:
        return;
      case Role::Strong:
        return mark(Style::Strong, "**", starts);
      case Role::Emphasis:
        return mark(Style::Emphasis, "*", starts);
      case Role::Code:
        return mark(Style::Code, "`", starts);
      case Role::Link:
        return add_link(address_in(tag, "href"));
      case Role::Image:
        return add_image(tag);
      case Role::Cell:
        // An end tag leaves the cell open, so text before the next cell or row still belongs to
        // it.
        return starts ? start_cell() : line_.add_space();
      case Role::Row:
        return end_row();
      case Role::Table:
        return add_table_edge(starts);
      case Role::Preformatted:
        return starts ? start_code(tag) : end_line();
      default:
        // A row has to stay on one line.
        return in_cell_ ? line_.add_space() : add_block_tag(tag, role, starts);
    }
  }

  void add_block_tag(const HtmlToken& tag, Role role, bool starts) {
    // Pending words have to go out before the tag changes the heading level or the containers they
    // belong to.
    end_line();
    switch (role) {
      case Role::Line:
        return;
      case Role::Item:
        if (starts) page_.start_item();
        return;
      case Role::BulletList:
        return add_container(Container::BulletList, tag, starts);
      case Role::NumberedList:
        return add_container(Container::NumberedList, tag, starts);
      case Role::Quote:
        return add_container(Container::Quote, tag, starts);
      case Role::Heading:
        // Only "h1" to "h6" have this role, so the second character is a digit: "h3" gives 3.
        heading_level_ = starts ? static_cast<std::size_t>(tag.text[1] - '0') : 0;
        return page_.separate();
      case Role::Rule:
        if (starts) add_rule();
        return;
      default:
        return page_.separate();
    }
  }

  void mark(Style style, const char* sign, bool starts) {
    if (!markdown_) return;
    if (starts) {
      line_.open(style, sign, sign);
    } else {
      line_.close(style);
    }
  }

  // Any "a" tag ends the link before it; an end tag has no address.
  void add_link(const std::string& address) {
    line_.close(Style::Link);
    if (address.empty()) return;
    // The address waits in the closer until the words are written: "Go" linked to "/x" becomes
    // "[Go](/x)", or "Go (/x)" in plain text.
    line_.open(Style::Link, markdown_ ? "[" : "",
               fmt::format("{}({})", markdown_ ? "]" : " ", address));
  }

  void add_image(const HtmlToken& tag) {
    const std::string description = tag.attribute("alt");
    const std::string address = markdown_ ? address_in(tag, "src") : "";
    line_.add_text(address.empty() ? description : fmt::format("![{}]({})", description, address));
  }

  void add_rule() {
    page_.separate();
    page_.write_line("---");
    page_.separate();
  }

  void add_container(Container kind, const HtmlToken& tag, bool starts) {
    // Closing comes before the test and opening after it, so the test sees the container around
    // this one: a list within a list gets no empty line, an outermost one gets them on both sides.
    if (!starts) page_.close(kind);
    if (!page_.is_in_list()) page_.separate();
    if (starts) page_.open(kind, parse_number<std::uint16_t>(tag.attribute("start")).value_or(1));
  }

  void end_line() {
    if (in_cell_) return;
    const std::string text = line_.take();
    if (text.empty()) return;
    if (!markdown_) return page_.write_wrapped(text, PLAIN_WIDTH);
    page_.write_line(heading_level_ == 0 ? text : std::string(heading_level_, '#') + " " + text);
  }

  void add_table_edge(bool starts) {
    end_row();
    page_.separate();
    // Set at the start of a table, for its first row that has text, and cleared at its end.
    header_due_ = starts;
  }

  void end_cell() {
    // Outside a cell the pending words are an ordinary line, written before the row that follows.
    if (std::exchange(in_cell_, false)) {
      cells_.push_back(markdown_ ? replace_all(line_.take(), "|", "\\|") : line_.take());
    } else {
      end_line();
    }
  }

  void start_cell() {
    end_cell();
    in_cell_ = true;
  }

  void end_row() {
    end_cell();
    const std::vector<std::string> cells = std::exchange(cells_, {});
    // A row without text is dropped and leaves `header_due_` set, so the header line goes under
    // the first row that shows.
    if (std::ranges::all_of(cells, &std::string::empty)) return;
    if (!markdown_) return page_.write_wrapped(trim(join(cells, " | ")), PLAIN_WIDTH);
    write_row(cells);
    // Markdown needs this line to see a table: after "| Name | Age |" comes "| --- | --- |".
    if (std::exchange(header_due_, false)) write_row(std::vector<std::string>(cells.size(), "---"));
  }

  void write_row(const std::vector<std::string>& cells) {
    page_.write_line(fmt::format("| {} |", join(cells, " | ")));
  }

  void start_code(const HtmlToken& tag) {
    // Ends an open row too, as code of several lines cannot stand in a cell.
    end_row();
    code_ = CodeBlock{.language = language_of(tag)};
  }

  void add_to_code(const HtmlToken& token) {
    const bool starts = token.kind == HtmlToken::Kind::StartTag;
    if (token.kind == HtmlToken::Kind::Text) {
      code_->text += token.text;
    } else if (token.text == "pre" && !starts) {
      end_code();
    } else if (token.text == "code" && code_->language.empty()) {
      code_->language = language_of(token);
    } else if (token.text == "br" ||
               (token.text == "div" && !starts && !code_->text.ends_with('\n'))) {
      // The end of a "div" ends a line of code, unless the text has just ended one.
      code_->text += '\n';
    }
  }

  void end_code() {
    std::string_view text = trim_end(code_->text);
    // Only line ends are cut, as blanks before the first word are the code's indentation. For
    // empty text the search gives npos, which `min` turns into 0.
    text.remove_prefix(std::min(text.size(), text.find_first_not_of("\r\n")));
    const std::string fence = fence_for(text);
    page_.separate();
    if (markdown_) page_.write_line(fence + code_->language);
    for (const std::string_view line : split_lines(text)) page_.write_line(line);
    if (markdown_) page_.write_line(fence);
    page_.separate();
    // Has to come last, since `text` views the block's string.
    code_.reset();
  }

  bool markdown_;
  PageWriter page_;
  InlineText line_;
  std::size_t heading_level_ = 0;
  std::optional<CodeBlock> code_;

  // The finished cells of the current row. The words of the cell being read are still in `line_`.
  std::vector<std::string> cells_;
  bool in_cell_ = false;
  bool header_due_ = false;
};

}  // namespace

std::string render_html(std::string_view html, TextFormat format) {
  HtmlWalker walker(format);
  HtmlTokenizer tokenizer(html);
  while (const auto token = tokenizer.next()) walker.add(*token);
  return std::move(walker).finish();
}

}  // namespace zelvane::tools
