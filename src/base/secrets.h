#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::inline base {

// Replaces what surrounds anything that looks like an API key, a token or a PEM block by
// "REDACTED", as do the user information of a URL, the values of its query keys that name
// secrets, and every remembered secret. So does a part of at least eight characters of a
// remembered secret where a cut may have left it: at the start of a secret before the text's end
// or a mark of a cut ("..." or an ellipsis), at its end after the text's start or such a mark.
// For text on its way to the log or the summariser; it errs towards removing too much.
std::string scrub_secrets(std::string_view text);

// Whether a variable, a header, a query key or a member of this name holds a secret, for every
// scrub and for what the configuration's secrets are: "key", and names of tokens, secrets,
// passwords, signatures, cookies, authorizations and keys ("OPENAI_API_KEY", "x-api-key").
bool is_secret_name(std::string_view name);

// The first `count` characters of the scrubbed text: a secret cut in two by the count would no
// longer be known by its shape.
std::string scrubbed_head(std::string_view text, std::size_t count);

// The last `count` bytes of the scrubbed text (from the next character on). The whole text is
// looked at, so that a secret that began anywhere before the cut is known by its start.
std::string scrubbed_tail(std::string_view text, std::size_t count);

// Values of the configuration that are secret wherever they are quoted: keys, and the variables
// and headers of MCP servers. Every scrub hides them from then on, for the life of the process,
// since a log may quote one long after the configuration that held it was replaced. Values too
// short to be told from ordinary words are not kept. A remembered secret is found however many of
// its characters a text escapes, as percent-encoding, JSON text or HTML's numeric references
// (`%2B`, `\u002b`, `&#43;`, `&#x2B;`) do, and is hidden alone, without the words beside it.
// Callers outside base/ remember through config/configured_secrets.h. Thread-safe.
void remember_secret(std::string_view value);
// The same for many at once, at the cost of one: a configuration may hold thousands of keys.
void remember_secrets(const std::vector<std::string>& values);

// The forms in which a text may quote a secret: as it is, percent-encoded as an address or a form
// carries it (in either case of hexadecimal digits), and escaped as JSON text, with or without its
// slashes escaped too. Each form once.
std::vector<std::string> quoted_forms(std::string_view secret);

// Scrubs a text that arrives in pieces, such as a streamed answer, so that no secret can be read
// by joining the pieces: each piece is read with the end of those before it in view, the rest of
// a secret that began in an earlier piece is hidden too, and so is an end of a piece that may
// be the start of a token, until the next piece tells. Not thread-safe: one belongs to one text.
class StreamScrubber {
 public:
  std::string next(std::string_view piece);

 private:
  std::string seen_;        // The last bytes of the pieces so far, as they came.
  bool in_secret_ = false;  // The pieces so far end inside something hidden.
  bool in_block_ = false;   // They end inside a block of a private key, which may be long.
};

}  // namespace zelvane::inline base
