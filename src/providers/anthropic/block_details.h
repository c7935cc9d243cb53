/*
 * Describes small pieces of JSON as structs, each with a static fields() that pairs every key with
 * its member, so one list serves as the schema. JsonText is the exception: it holds a value as
 * text and passes it through unread. The sources that differ in kind carry a TAG beside their
 * fields, and the two variants gather the kinds an image or a document may have.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/fields.h"
#include "base/json_view.h"
#include "base/json_writer.h"

// The small records inside the content blocks and requests of the Messages API.
namespace zelvane::providers::anthropic {

// A JSON value of any kind, kept as its compact text.
struct JsonText {
  std::string text = "{}";

  // Written unescaped, so `text` must itself be valid JSON; "{}" makes an untouched value an empty
  // object.
  void write_json(JsonWriter& out) const { out.raw(text); }
};

// A value that does not exist leaves `into` as it was, "{}" when fresh, and gives false.
inline bool read_leniently(JsonView source, JsonText& into) {
  if (source.exists()) into.text = source.dump();
  return source.exists();
}

enum class CacheType { Ephemeral };

// A new enumerator needs its name added here.
constexpr auto enum_names(CacheType) { return std::to_array<std::string_view>({"ephemeral"}); }

// Asks the provider to cache the request up to and including whatever carries this.
struct CacheControl {
  CacheType type = CacheType::Ephemeral;

  static constexpr auto fields() {
    return std::tuple{field("type", &CacheControl::type).required()};
  }
};

// Shared by Base64Source and TextSource, which have the same keys and differ only in TAG, so TAG
// alone tells them apart.
struct InlineSource {
  std::string media_type;
  std::string data;

  static constexpr auto fields() {
    return std::tuple{field("media_type", &InlineSource::media_type).required(),
                      field("data", &InlineSource::data).required()};
  }
};

struct Base64Source : InlineSource {
  static constexpr std::string_view TAG = "base64";
};

struct TextSource : InlineSource {
  static constexpr std::string_view TAG = "text";
};

struct UrlSource {
  std::string url;

  static constexpr std::string_view TAG = "url";
  static constexpr auto fields() { return std::tuple{field("url", &UrlSource::url).required()}; }
};

struct FileSource {
  std::string file_id;

  static constexpr std::string_view TAG = "file";
  static constexpr auto fields() {
    return std::tuple{field("file_id", &FileSource::file_id).required()};
  }
};

using ImageSource = std::variant<Base64Source, UrlSource, FileSource>;
using DocumentSource = std::variant<FileSource, TextSource>;

// A passage of a search result.
struct TextBlock {
  std::string type;
  std::string text;

  static constexpr auto fields() {
    return std::tuple{field("type", &TextBlock::type).required(),
                      field("text", &TextBlock::text).required()};
  }
};

struct Citation {
  std::string type;
  std::string source;
  // The one member not marked required in fields(), hence optional.
  std::optional<std::string> title;
  std::string cited_text;
  std::uint64_t search_result_index = 0;
  std::uint64_t start_block_index = 0;
  std::uint64_t end_block_index = 0;

  static constexpr auto fields() {
    return std::tuple{field("type", &Citation::type).required(),
                      field("source", &Citation::source).required(),
                      field("title", &Citation::title),
                      field("cited_text", &Citation::cited_text).required(),
                      field("search_result_index", &Citation::search_result_index).required(),
                      field("start_block_index", &Citation::start_block_index).required(),
                      field("end_block_index", &Citation::end_block_index).required()};
  }
};

struct CitationConfig {
  bool enabled = false;

  static constexpr auto fields() {
    return std::tuple{field("enabled", &CitationConfig::enabled).required()};
  }
};

}  // namespace zelvane::providers::anthropic
