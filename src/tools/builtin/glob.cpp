/*
 * Decides whether a file or name matches a glob. A `Glob` translates its pattern once into an RE2
 * expression and then tests paths against it, while `trim_alternatives` runs the same translation
 * just to get the tidied glob. Ignore patterns take a separate and simpler route, matching a
 * single name by hand with only "*" and "?".
 */
#include "tools/builtin/glob.h"

#include <re2/re2.h>

#include <optional>

#include "base/text.h"
#include "base/utf8.h"
#include "tools/builtin/directory_walk.h"

namespace zelvane::tools {
namespace {

// Rewrites a glob as a regular expression, and as the glob that it reads, without the white space
// around alternatives.
class Translator {
 public:
  Translator(std::string_view pattern, bool with_braces)
      : rest_(pattern), with_braces_(with_braces) {}

  // Nothing when a brace is left open.
  std::optional<std::string> translate() {
    while (!rest_.empty()) {
      // Each round consumes at least one byte, so the loop ends. "a{b, c}" becomes "a(?:b|c)".
      if (!take_wildcard() && !take_class() && !take_brace_syntax()) take_literal(1);
    }
    return depth_ == 0 ? std::optional(std::move(expression_)) : std::nullopt;
  }

  // What `translate` read.
  std::string glob() && { return std::move(glob_); }

 private:
  bool take(std::string_view syntax, std::string_view expression) {
    if (!rest_.starts_with(syntax)) return false;
    glob_ += syntax;
    rest_.remove_prefix(syntax.size());
    expression_ += expression;
    return true;
  }

  void take_literal(std::size_t size) {
    expression_ += RE2::QuoteMeta({rest_.data(), size});
    glob_ += rest_.substr(0, size);
    rest_.remove_prefix(size);
  }

  bool take_wildcard() {
    return take("**/", "(?:.*/)?") || take("**", ".*") || take("*", "[^/]*") || take("?", "[^/]");
  }

  bool take_class() {
    if (!rest_.starts_with('[') || !may_close_class_) return false;
    const bool negated = rest_.starts_with("[!") || rest_.starts_with("[^");
    const std::size_t first = negated ? 2 : 1;
    // A bracket in first place is a member.
    const std::size_t end = rest_.find(']', first + 1);
    // If no bracket closes this class, none can close a later one, so the rest is not searched
    // again for each "[".
    may_close_class_ = end != std::string_view::npos;
    if (!may_close_class_) return false;

    // A negated class must exclude the slash itself: "[!a]" becomes "[^/a]" and cannot cross into
    // another folder.
    expression_ += negated ? "[^/" : "[";
    for (std::size_t index = first; index < end; ++index) {
      // A hyphen in first place is a member, and so is quoted.
      const bool makes_range = rest_[index] == '-' && index != first;
      expression_ += makes_range ? "-" : RE2::QuoteMeta({&rest_[index], 1});
    }
    expression_ += ']';
    glob_ += rest_.substr(0, end + 1);
    rest_.remove_prefix(end + 1);
    return true;
  }

  // White space around an alternative is no part of it.
  bool take_brace_syntax() {
    if (!with_braces_) return false;
    if (take("{", "(?:")) {
      ++depth_;
      rest_ = trim_start(rest_);
      return true;
    }
    // Outside braces a comma or closing brace is ordinary text.
    if (depth_ == 0) return false;

    const std::string_view next = trim_start(rest_);
    if (next.starts_with(',')) {
      expression_ += '|';
      glob_ += ',';
      rest_ = trim_start(next.substr(1));
    } else if (next.starts_with('}')) {
      expression_ += ')';
      glob_ += '}';
      rest_ = next.substr(1);
      --depth_;
    } else {
      // Takes a whole run of white space, which here belongs to the alternative, or else a single
      // byte: "{a b , c}" keeps the space in "a b" only.
      take_literal(std::max<std::size_t>(1, rest_.size() - next.size()));
    }
    return true;
  }

  std::string_view rest_;
  bool with_braces_;
  bool may_close_class_ = true;
  std::size_t depth_ = 0;
  std::string expression_;
  std::string glob_;
};

std::unique_ptr<const RE2> compile(std::string_view pattern) {
  auto expression = Translator(pattern, true).translate();
  // With a brace left open, all braces are read as plain characters. This second pass cannot fail,
  // as it never changes the depth.
  if (!expression) expression = Translator(pattern, false).translate();
  RE2::Options options(RE2::Quiet);
  // File names may contain line breaks, which "**" has to match too.
  options.set_dot_nl(true);
  return std::make_unique<RE2>(expression.value_or(""), options);
}

// Only the last "*" ever has to give way, so no more than that one is remembered.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::optional<std::size_t> after_star;
  std::size_t star_end = 0;
  std::size_t in_pattern = 0;
  for (std::size_t in_text = 0; in_text < text.size();) {
    const bool has_more = in_pattern < pattern.size();
    const char32_t wanted = has_more ? next_char(pattern, in_pattern) : 0;
    if (wanted == '*') {
      after_star = in_pattern;
      star_end = in_text;
      continue;
    }
    const char32_t found = next_char(text, in_text);
    if (has_more && (wanted == '?' || wanted == found)) continue;
    if (!after_star) return false;
    // The star takes one more character and matching resumes behind it. For "*ab" on "aab", the
    // second "a" fails against "b", so the star takes the first "a" and the rest fits.
    next_char(text, star_end);
    in_text = star_end;
    in_pattern = *after_star;
  }
  // The text is used up, so only stars, which match nothing here, may remain.
  return pattern.find_first_not_of('*', in_pattern) == std::string_view::npos;
}

}  // namespace

Glob::Glob(std::string_view pattern) : pattern_(pattern), expression_(compile(pattern)) {}

Glob::~Glob() = default;

bool Glob::matches_file(std::string_view path, std::string_view directory) const {
  // Without a slash the pattern sees just the last component, so "*.cpp" finds files at any depth.
  const std::string text = contains(pattern_, "/") ? relative_text(path, directory)
                                                   : repair_utf8(std::string(last_component(path)));
  // A pattern that RE2 rejects, such as "[z-a]", matches only text equal to it.
  return expression_->ok() ? RE2::FullMatch(text, *expression_) : text == pattern_;
}

std::string trim_alternatives(std::string_view pattern) {
  // "*.{h, cpp}" becomes "*.{h,cpp}", while a pattern with an open brace comes back unchanged.
  Translator translator(pattern, true);
  return translator.translate() ? std::move(translator).glob() : std::string(pattern);
}

bool ignore_pattern_matches(std::string_view pattern, std::string_view name) {
  return wildcard_match(trim_suffixes(trim_prefixes(pattern, "**/"), "/**"), name);
}

}  // namespace zelvane::tools
