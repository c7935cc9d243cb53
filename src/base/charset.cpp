#include "base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>

#include "base/text.h"

namespace zelvane::inline base {
namespace {

// Pages labelled with one of these are commonly written in its superset.
std::string converter_name(std::string_view label) {
  std::string name = to_ascii_lower(label);
  if (is_one_of(name, {"iso-8859-1", "latin1", "ascii", "us-ascii"})) return "windows-1252";
  if (is_one_of(name, {"gb2312", "gbk"})) return "gb18030";
  // The library would take an unknown name for that of a file to load.
  UErrorCode status = U_ZERO_ERROR;
  const char* known = ucnv_getAlias(name.c_str(), 0, &status);
  return known ? known : "UTF-8";
}

// The library's own substitute is a control character in some character sets.
void write_replacement(const void*, UConverterToUnicodeArgs* arguments, const char*, std::int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(arguments, u"\uFFFD", 1, 0, status);
}

icu::LocalUConverterPointer open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUConverterPointer converter(ucnv_open(name.c_str(), &status));
  ucnv_setToUCallBack(converter.getAlias(), write_replacement, nullptr, nullptr, nullptr, &status);
  return converter;
}

}  // namespace

struct CharsetDecoder::State {
  icu::LocalUConverterPointer source;
  icu::LocalUConverterPointer target = open_converter("UTF-8");
  // The UTF-16 between the two converters.
  std::array<UChar, 1024> pivot{};
  UChar* pivot_read = pivot.data();
  UChar* pivot_written = pivot.data();
};

CharsetDecoder::CharsetDecoder(std::string_view label) : state_(std::make_unique<State>()) {
  state_->source = open_converter(converter_name(label));
  if (state_->source.isNull()) state_->source = open_converter("UTF-8");
}

CharsetDecoder::~CharsetDecoder() = default;

void CharsetDecoder::decode(std::string_view bytes, std::string& text) {
  const char* next = bytes.empty() ? "" : bytes.data();
  const char* const end = next + bytes.size();
  std::array<char, 16384> buffer;
  for (UErrorCode status = U_BUFFER_OVERFLOW_ERROR; status == U_BUFFER_OVERFLOW_ERROR;) {
    status = U_ZERO_ERROR;
    char* written = buffer.data();
    ucnv_convertEx(state_->target.getAlias(), state_->source.getAlias(), &written, buffer.end(),
                   &next, end, state_->pivot.data(), &state_->pivot_read, &state_->pivot_written,
                   state_->pivot.end(), /*reset=*/false, /*flush=*/bytes.empty(), &status);
    text.append(buffer.data(), written);
  }
}

std::string charset_of(std::string_view content_type) {
  constexpr std::string_view KEY = "charset=";
  for (const std::string_view parameter : split(content_type, ';')) {
    const std::string text = to_ascii_lower(trim(parameter));
    if (text.starts_with(KEY)) return replace_all(text.substr(KEY.size()), "\"", "");
  }
  return {};
}

}  // namespace zelvane::inline base
