#include "providers/size_refusal.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/text.h"

namespace zelvane::providers {
namespace {

// A number is read by the nearest word of sense on either side, with at most this many words of
// no sense between them.
constexpr int MOST_WORDS_APART = 3;

// Stop ends a sentence, Pause a clause; Compare stands for ">", "<=", "exceeds" and the like.
// Aside closes a group that holds a number alone, which tells what the words before it name.
enum class Piece { Word, Number, Stop, Pause, Compare, Plus, Open, Close, Aside, Dropped };
enum class Sense { None, Filler, Window, Input, Output, Total };

struct Token {
  Piece piece;
  std::string word;  // In lower case.
  std::uint64_t number = 0;
  Sense sense = Sense::None;  // Of a word; of a number, once it has been read.
};

constexpr auto FILLERS = std::to_array<std::string_view>(
    {"tokens", "token", "the",   "a",    "an",  "of",   "at",   "least", "is",
     "are",    "was",   "in",    "from", "for", "to",   "be",   "must",  "given",
     "about",  "only",  "first", "text", "s",   "its",  "this", "that",  "it",
     "with",   "by",    "has",   "have", "you", "your", "than", "then",  "up"});
constexpr auto JOINING_WORDS = std::to_array<std::string_view>(
    {"and", "or", "but", "when", "which", "while", "whereas", "however", "so"});
constexpr auto COMPARING_WORDS = std::to_array<std::string_view>(
    {"exceed", "exceeds", "exceeded", "exceeding", "greater", "longer", "larger", "more", "above",
     "beyond", "over", "less", "fewer", "below", "under"});

Sense sense_of(std::string_view word) {
  if (word == "requested" || word == "total") return Sense::Total;
  if (contains_any(word, {"completion", "output", "new_tokens", "max_tokens", "predict"})) {
    return Sense::Output;
  }
  // Not "message", which every error body has for a key.
  if (contains_any(word, {"prompt", "input"}) || is_one_of(word, {"messages", "keep", "n_keep"})) {
    return Sense::Input;
  }
  if (contains_any(word, {"context", "window", "ctx"}) || word == "length" ||
      word.ends_with("_len")) {
    return Sense::Window;
  }
  return is_one_of(word, FILLERS) ? Sense::Filler : Sense::None;
}

bool is_word_char(char character) {
  return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9') || character == '_';
}

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The separators that group a number's thousands: a comma, a space, or the no-break and thin
// spaces that typeset "32 768".
constexpr auto THOUSANDS_SEPARATORS =
    std::to_array<std::string_view>({",", " ", "\u00A0", "\u202F", "\u2009"});

// The length of the separator at the start of `rest` that groups a number's thousands: one that
// follows a group of one to three digits and comes before exactly three. 0 where there is none.
std::size_t thousands_separator(std::string_view rest, std::size_t group_digits) {
  if (group_digits == 0 || group_digits > 3) return 0;
  for (const std::string_view separator : THOUSANDS_SEPARATORS) {
    if (!rest.starts_with(separator)) continue;
    const std::string_view after = rest.substr(separator.size());
    const bool three = after.size() >= 3 && std::all_of(after.begin(), after.begin() + 3, is_digit);
    return three && (after.size() == 3 || !is_digit(after[3])) ? separator.size() : 0;
  }
  return 0;
}

// Where the word or number that begins at `at` ends. A dash or a dot between two of its parts
// joins them ("claude-opus-4-6", "v1.5"), and so does a separator that groups a number's
// thousands ("32,768", "32 768").
std::size_t end_of_word(std::string_view text, std::size_t at) {
  bool digits = true;
  std::size_t group_digits = 0;  // Of the number's group that is being read.
  std::size_t end = at;
  while (end < text.size()) {
    const char character = text[end];
    if (is_word_char(character)) {
      digits = digits && is_digit(character);
      ++group_digits;
      ++end;
      continue;
    }
    const bool joins = (character == '-' || character == '.') && end + 1 < text.size() &&
                       is_word_char(text[end + 1]);
    const std::size_t separator = digits ? thousands_separator(text.substr(end), group_digits) : 0;
    if (!joins && separator == 0) break;
    end += joins ? 1 : separator;
    group_digits = 0;
  }
  return end;
}

Token word_token(std::string_view written) {
  std::string digits;
  for (const char character : written) {
    if (is_word_char(character) || character == '-' || character == '.') digits += character;
  }
  if (!digits.empty() && std::ranges::all_of(digits, is_digit)) {
    if (const auto number = parse_number<std::uint64_t>(digits)) {
      return {.piece = Piece::Number, .number = *number};
    }
  }
  std::string word = to_lower(written);
  if (is_one_of(word, JOINING_WORDS)) return {.piece = Piece::Pause, .word = std::move(word)};
  if (is_one_of(word, COMPARING_WORDS)) return {.piece = Piece::Compare, .word = std::move(word)};
  const Sense sense = sense_of(word);
  return {.piece = Piece::Word, .word = std::move(word), .sense = sense};
}

std::vector<Token> lex(std::string_view text) {
  std::vector<Token> tokens;
  for (std::size_t at = 0; at < text.size();) {
    const char character = text[at];
    if (is_word_char(character)) {
      const std::size_t end = end_of_word(text, at);
      tokens.push_back(word_token(text.substr(at, end - at)));
      at = end;
      continue;
    }
    const std::string_view rest = text.substr(at);
    std::size_t length = 1;
    if (rest.starts_with("≥") || rest.starts_with("≤")) {
      length = std::string_view("≥").size();
      tokens.push_back({.piece = Piece::Compare});
    } else if (character == '>' || character == '<') {
      if (rest.size() > 1 && rest[1] == '=') length = 2;
      tokens.push_back({.piece = Piece::Compare});
    } else if (std::string_view(".;!?\n{}[]").find(character) != std::string_view::npos) {
      tokens.push_back({.piece = Piece::Stop});
    } else if (character == ',') {
      tokens.push_back({.piece = Piece::Pause});
    } else if (character == '(') {
      tokens.push_back({.piece = Piece::Open});
    } else if (character == ')') {
      tokens.push_back({.piece = Piece::Close});
    } else if (character == '+') {
      tokens.push_back({.piece = Piece::Plus});
    }
    at += length;
  }
  return tokens;
}

bool is_tokens_word(const Token& token) {
  return token.piece == Piece::Word && is_one_of(token.word, {"token", "tokens"});
}

// A bound of the input is the window that the input is held to: "maximum prompt length",
// "max input tokens", "prompt limit" and "input token limit" name the window, and so does a
// "token limit" of nothing else; an "output token limit" stays the output's.
void read_bounds(std::vector<Token>& tokens) {
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    Token& token = tokens[at];
    if (token.piece != Piece::Word) continue;
    if (is_one_of(token.word, {"maximum", "max", "maximal"})) {
      for (std::size_t next = at + 1;
           next < tokens.size() && tokens[next].piece == Piece::Word &&
           (tokens[next].sense == Sense::Input || is_tokens_word(tokens[next]) ||
            is_one_of(tokens[next].word, {"allowed", "permitted"}));
           ++next) {
        if (tokens[next].sense == Sense::Input) tokens[next].sense = Sense::Window;
      }
    } else if (token.word == "limit") {
      std::size_t before = at;
      while (before > 0 && is_tokens_word(tokens[before - 1])) --before;
      const Sense named = before > 0 && tokens[before - 1].piece == Piece::Word
                              ? tokens[before - 1].sense
                              : Sense::None;
      if (named == Sense::Output) {
        token.sense = Sense::Output;
      } else if (named == Sense::Input || named == Sense::Window || before < at) {
        token.sense = Sense::Window;
      }
    }
  }
}

// The length or size of what a word before it names is of that sense: "input length",
// "message length" and "prompt size" are inputs, where "length" alone is the window's.
void read_compounds(std::vector<Token>& tokens) {
  for (std::size_t at = 1; at < tokens.size(); ++at) {
    Token& token = tokens[at];
    const Token& before = tokens[at - 1];
    if (token.piece != Piece::Word || !is_one_of(token.word, {"length", "size"})) continue;
    if (before.piece != Piece::Word) continue;
    if (before.sense == Sense::Input || is_one_of(before.word, {"message", "messages"})) {
      token.sense = Sense::Input;
    } else if (before.sense == Sense::Output) {
      token.sense = Sense::Output;
    }
  }
  read_bounds(tokens);
}

// A group that holds a number and filler alone is read by the words before it: "input token
// count (1048577)", "The input (38879 tokens)"; not by those after, as in "API error (400): prompt
// is too long". Any other group is a clause of its own: "(7784 in the messages, ...)".
void resolve_groups(std::vector<Token>& tokens) {
  for (std::size_t open = 0; open < tokens.size(); ++open) {
    if (tokens[open].piece == Piece::Close) tokens[open].piece = Piece::Pause;
    if (tokens[open].piece != Piece::Open) continue;
    std::size_t close = open + 1;
    bool bare = true;
    for (; close < tokens.size() && tokens[close].piece != Piece::Close &&
           tokens[close].piece != Piece::Open;
         ++close) {
      const Token& inside = tokens[close];
      bare = bare && (inside.piece == Piece::Number ||
                      (inside.piece == Piece::Word && inside.sense == Sense::Filler));
    }
    const bool closed = close < tokens.size() && tokens[close].piece == Piece::Close;
    tokens[open].piece = closed && bare ? Piece::Dropped : Piece::Pause;
    if (closed) tokens[close].piece = bare ? Piece::Aside : Piece::Pause;
  }
  std::erase_if(tokens, [](const Token& token) { return token.piece == Piece::Dropped; });
}

struct Look {
  Sense sense = Sense::None;
  int apart = 0;
  std::optional<std::size_t> comparison;  // Where the look stopped at one.
};

// The nearest word of sense from the number at `at` towards `step`, within its clause.
Look look(const std::vector<Token>& tokens, std::size_t at, int step) {
  Look found;
  for (auto index = static_cast<std::ptrdiff_t>(at) + step;
       index >= 0 && index < std::ssize(tokens); index += step) {
    const Token& token = tokens[static_cast<std::size_t>(index)];
    if (token.piece == Piece::Aside && step < 0) continue;
    if (token.piece == Piece::Compare) found.comparison = static_cast<std::size_t>(index);
    if (token.piece != Piece::Word) return found;
    if (token.sense == Sense::Filler) continue;
    if (token.sense != Sense::None) {
      found.sense = token.sense;
      return found;
    }
    if (++found.apart > MOST_WORDS_APART) return found;
  }
  return found;
}

// Whether what is compared at `at` with the number after it is an input, or a sum such as
// "`inputs` tokens + `max_new_tokens`": the number is then a window. What is compared is the
// nearest count or word of sense on the left, with the terms joined to it by a plus.
bool compares_input(const std::vector<Token>& tokens, std::size_t at) {
  bool found = false;
  for (std::size_t index = at; index-- > 0;) {
    const Token& token = tokens[index];
    if (token.piece == Piece::Plus) return true;
    if (found) {
      if (token.piece == Piece::Word || token.piece == Piece::Aside) continue;
      return false;
    }
    // "you requested 40000 tokens, which exceeds the limit of 32768": what "which" stands for.
    const bool which =
        token.piece == Piece::Pause && (token.word == "which" || tokens[index + 1].word == "which");
    if (token.piece == Piece::Aside || which) continue;
    if (token.piece != Piece::Word && token.piece != Piece::Number) return false;
    // A total asked is the input and the output together.
    if (token.sense == Sense::Input || token.sense == Sense::Total) return true;
    found = token.piece == Piece::Number || token.sense != Sense::None;
    found = found && token.sense != Sense::Filler;
  }
  return false;
}

// The senses of input and output that the sentence before `at` names, in their order: the terms
// of a sum such as "input length and `max_tokens` exceed context limit: 190000 + 16000" take them.
std::vector<Sense> senses_listed_before(const std::vector<Token>& tokens, std::size_t at) {
  std::vector<Sense> senses;
  for (std::size_t index = at; index-- > 0;) {
    const Token& token = tokens[index];
    if (token.piece == Piece::Stop || token.piece == Piece::Number) break;
    const bool named =
        token.piece == Piece::Word && (token.sense == Sense::Input || token.sense == Sense::Output);
    // "input length" names one term, as "input" does.
    if (named && (senses.empty() || senses.front() != token.sense)) {
      senses.insert(senses.begin(), token.sense);
    }
  }
  return senses;
}

void read_sum(std::vector<Token>& tokens, std::size_t first) {
  std::vector<std::size_t> terms{first};
  while (terms.back() + 2 < tokens.size() && tokens[terms.back() + 1].piece == Piece::Plus &&
         tokens[terms.back() + 2].piece == Piece::Number) {
    terms.push_back(terms.back() + 2);
  }
  const std::vector<Sense> listed = senses_listed_before(tokens, first);
  for (std::size_t term = 0; term < terms.size(); ++term) {
    const Sense own = look(tokens, terms[term], 1).sense;
    tokens[terms[term]].sense =
        own != Sense::None ? own : (term < listed.size() ? listed[term] : Sense::None);
  }
}

void read_number(std::vector<Token>& tokens, std::size_t at) {
  const Look after = look(tokens, at, 1);
  const Look before = look(tokens, at, -1);
  Sense sense = before.sense;
  if (after.sense != Sense::None && (before.sense == Sense::None || after.apart <= before.apart)) {
    sense = after.sense;
  }
  if (sense == Sense::None && before.comparison && compares_input(tokens, *before.comparison)) {
    sense = Sense::Window;
  }
  tokens[at].sense = sense;
}

// Whether the sentence of each token counts tokens, by index.
std::vector<bool> counting_sentences(const std::vector<Token>& tokens) {
  std::vector<bool> counting(tokens.size(), false);
  std::size_t start = 0;
  for (std::size_t index = 0; index <= tokens.size(); ++index) {
    if (index < tokens.size() && tokens[index].piece != Piece::Stop) continue;
    const bool counts = std::any_of(
        tokens.begin() + static_cast<std::ptrdiff_t>(start),
        tokens.begin() + static_cast<std::ptrdiff_t>(index), [](const Token& token) {
          return contains(token.word, "token") || token.word == "n_ctx" || token.word == "n_keep";
        });
    std::fill(counting.begin() + static_cast<std::ptrdiff_t>(start),
              counting.begin() + static_cast<std::ptrdiff_t>(index), counts);
    start = index + 1;
  }
  return counting;
}

// A path or a name in single quotes, such as 'messages[2].content' or 'input', names a field of
// the request, not what it holds: it is left out where words are read without a count.
std::string without_quoted_names(std::string_view text) {
  std::string kept;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t close = text[at] == '\'' ? text.find('\'', at + 1) : std::string_view::npos;
    const bool name = close != std::string_view::npos && close > at + 1 &&
                      text.substr(at, close - at).find_first_of(" \t\n") == std::string_view::npos;
    if (!name) {
      kept += text[at];
      continue;
    }
    kept += ' ';
    at = close;
  }
  return kept;
}

// A word that names the prompt or the context itself, where "length" or "messages" alone may be
// of any field.
bool names_prompt_or_context(const Token& token) {
  return token.piece == Piece::Word &&
         (token.sense == Sense::Input || token.sense == Sense::Window) &&
         contains_any(token.word, {"prompt", "input", "context", "window", "ctx"});
}

// "exceeds", "overflows" or "too long": what says that a size went past its bound.
std::size_t overflow_at(const std::vector<Token>& tokens, std::size_t at) {
  const Token& token = tokens[at];
  if (token.word.starts_with("exceed") || token.word.starts_with("overflow")) return 1;
  const bool too = token.piece == Piece::Word && token.word == "too" && at + 1 < tokens.size();
  return too && is_one_of(tokens[at + 1].word, {"long", "large", "big"}) ? 2 : 0;
}

// Whether the number at `at` is a bound: it follows a comparison ("<= 32768", "exceeds 8192",
// "less than or equal to 4096"), a word that bounds ("at most", "maximum", "up to", "limit") or
// closes a range ("[1, 8192]", "between 1 and 8192").
bool is_bound(const std::vector<Token>& tokens, std::size_t at) {
  constexpr auto PASSED = std::to_array<std::string_view>({"equal", "value", "or", "not", "no"});
  constexpr auto BOUNDING = std::to_array<std::string_view>(
      {"most", "maximum", "max", "maximal", "limit", "up", "allowed", "cap"});
  std::size_t index = at;
  while (index > 0) {
    const Token& token = tokens[--index];
    if (token.piece == Piece::Compare) return true;
    if (token.piece == Piece::Aside) continue;
    if (token.piece == Piece::Word && is_one_of(token.word, BOUNDING)) return true;
    // "less than or equal to": "or" is lexed as a pause that joins clauses.
    const bool passed = (token.piece == Piece::Word && token.sense == Sense::Filler) ||
                        ((token.piece == Piece::Word || token.piece == Piece::Pause) &&
                         is_one_of(token.word, PASSED));
    if (!passed) break;
  }
  // A range: its first number, a comma or an "and", and this one.
  return at >= 3 && tokens[at - 1].piece == Piece::Pause && tokens[at - 2].piece == Piece::Number &&
         (tokens[at - 3].piece == Piece::Stop ||
          (tokens[at - 3].piece == Piece::Word &&
           is_one_of(tokens[at - 3].word, {"between", "from"})));
}

// Whether a word of the output comes before `at` in its sentence.
bool output_named_before(const std::vector<Token>& tokens, std::size_t at) {
  for (std::size_t index = at; index-- > 0;) {
    if (tokens[index].piece == Piece::Stop &&
        !(index + 1 < tokens.size() && tokens[index + 1].piece == Piece::Number)) {
      return false;
    }
    if (tokens[index].piece == Piece::Word && tokens[index].sense == Sense::Output) return true;
  }
  return false;
}

}  // namespace

SizeCounts read_size_counts(std::string_view words) {
  std::vector<Token> tokens = lex(words);
  read_compounds(tokens);
  resolve_groups(tokens);
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (tokens[at].piece != Piece::Number) continue;
    const bool summed = at + 1 < tokens.size() && tokens[at + 1].piece == Piece::Plus;
    const bool in_sum = at > 0 && tokens[at - 1].piece == Piece::Plus;
    if (summed && !in_sum) {
      read_sum(tokens, at);
    } else if (!in_sum) {
      read_number(tokens, at);
    }
  }
  const std::vector<bool> counting = counting_sentences(tokens);
  SizeCounts counts;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const Token& token = tokens[at];
    if (token.piece != Piece::Number || !counting[at] || token.number == 0) continue;
    std::optional<std::uint64_t>* slot = token.sense == Sense::Window   ? &counts.window
                                         : token.sense == Sense::Input  ? &counts.input
                                         : token.sense == Sense::Output ? &counts.output
                                                                        : nullptr;
    if (slot && !*slot) *slot = token.number;
  }
  return counts;
}

bool speaks_of_overflow(std::string_view words) {
  std::vector<Token> tokens = lex(without_quoted_names(words));
  read_compounds(tokens);
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const std::size_t length = overflow_at(tokens, at);
    if (length == 0) continue;
    // What went past is named before, as in "Input is too long" or "context length exceeded", or
    // what it went past after, as in "exceeds the available context size".
    for (std::size_t index = at; index-- > 0;) {
      if (names_prompt_or_context(tokens[index])) return true;
      if (tokens[index].piece != Piece::Word || tokens[index].sense != Sense::Filler) {
        if (!is_one_of(tokens[index].word, {"length", "size"})) break;
      }
    }
    int apart = 0;
    for (std::size_t index = at + length; index < tokens.size(); ++index) {
      if (names_prompt_or_context(tokens[index])) return true;
      if (tokens[index].piece != Piece::Word) break;
      if (tokens[index].sense != Sense::Filler && ++apart > MOST_WORDS_APART) break;
    }
  }
  return false;
}

std::optional<std::uint64_t> read_output_cap(std::string_view words) {
  std::vector<Token> tokens = lex(words);
  read_compounds(tokens);
  resolve_groups(tokens);
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (tokens[at].piece != Piece::Number || tokens[at].number == 0) continue;
    if (!is_bound(tokens, at)) continue;
    if (look(tokens, at, 1).sense == Sense::Output || output_named_before(tokens, at)) {
      return tokens[at].number;
    }
  }
  return std::nullopt;
}

}  // namespace zelvane::providers
