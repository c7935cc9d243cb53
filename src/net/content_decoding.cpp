#include "net/content_decoding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/text.h"
#include "base/utf8.h"

namespace zelvane::net {
namespace {

// The codings a server may stack, as many as libcurl would undo.
constexpr std::size_t MAX_CODINGS = 5;
constexpr std::size_t PIECE_BYTES = 16 << 10;

enum class Coding { Gzip, Deflate, Brotli, Zstd };

struct CodingName {
  std::string_view name;
  std::optional<Coding> coding;  // Nothing for identity.
};

constexpr CodingName CODING_NAMES[] = {{"gzip", Coding::Gzip},       {"x-gzip", Coding::Gzip},
                                       {"deflate", Coding::Deflate}, {"br", Coding::Brotli},
                                       {"zstd", Coding::Zstd},       {"identity", std::nullopt}};

const CodingName* coding_named(std::string_view name) {
  const auto found = std::ranges::find(CODING_NAMES, name, &CodingName::name);
  return found == std::end(CODING_NAMES) ? nullptr : found;
}

std::vector<std::string> coding_names(std::string_view content_encoding) {
  std::vector<std::string> names;
  for (const std::string_view each : split(content_encoding, ',')) {
    std::string name = to_ascii_lower(trim(each));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// One coding, undone piece by piece.
class ContentDecoder::Stage {
 public:
  virtual ~Stage() = default;

  // Decodes from the start of `input`, which it advances, into at most `room` bytes at `output`,
  // and returns how many it wrote. Input past the stream's end is dropped, as browsers drop it.
  virtual Result<std::size_t> step(std::string_view& input, char* output, std::size_t room) = 0;
  virtual bool ended() const = 0;
  // "gzip", and what ends its stream, for the message of one cut short.
  virtual std::string_view name() const = 0;
  virtual std::string_view end_marker() const = 0;

  bool began = false;  // Whether any input came.

 protected:
  Failure corrupt() const {
    return fail(Error(fmt::format("the {} body is corrupt", name()), ErrorKind::Malformed));
  }
};

namespace {

// gzip takes a zlib stream too, and deflate a raw one, as servers send both under those names.
class ZlibStage final : public ContentDecoder::Stage {
 public:
  explicit ZlibStage(Coding coding) : coding_(coding) {}
  ~ZlibStage() override {
    if (initialized_) inflateEnd(&stream_);
  }

  Result<std::size_t> step(std::string_view& input, char* output, std::size_t room) override {
    if (ended_) {
      input = {};
      return 0;
    }
    if (!initialized_) {
      // A zlib stream is told from a raw one by its first two bytes.
      const std::size_t taken = std::min(input.size(), 2 - head_.size());
      head_.append(input.substr(0, taken));
      input.remove_prefix(taken);
      if (coding_ == Coding::Deflate && head_.size() < 2) return 0;
      TRY(initialize());
      std::string_view head = head_;
      TRY(const std::size_t written, inflate_from(head, output, room));
      if (!head.empty()) return corrupt();  // Two bytes never fill a piece.
      return written;
    }
    return inflate_from(input, output, room);
  }

  bool ended() const override { return ended_; }
  std::string_view name() const override { return coding_ == Coding::Gzip ? "gzip" : "deflate"; }
  std::string_view end_marker() const override {
    return coding_ == Coding::Gzip ? "its trailer" : "its final block";
  }

 private:
  static bool is_zlib_header(std::string_view head) {
    const auto method = static_cast<unsigned char>(head[0]);
    const auto flags = static_cast<unsigned char>(head[1]);
    return (method & 0x0F) == Z_DEFLATED && (method >> 4) <= 7 && ((method << 8) | flags) % 31 == 0;
  }

  Result<void> initialize() {
    int window_bits = MAX_WBITS + 32;  // A gzip or a zlib header.
    if (coding_ == Coding::Deflate) window_bits = is_zlib_header(head_) ? MAX_WBITS : -MAX_WBITS;
    if (inflateInit2(&stream_, window_bits) != Z_OK) return fail("zlib could not be set up");
    initialized_ = true;
    return {};
  }

  Result<std::size_t> inflate_from(std::string_view& input, char* output, std::size_t room) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output);
    stream_.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream_, Z_NO_FLUSH);
    input.remove_prefix(input.size() - stream_.avail_in);
    if (code == Z_STREAM_END) {
      ended_ = true;
      input = {};
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
      return corrupt();
    }
    return room - stream_.avail_out;
  }

  Coding coding_;
  z_stream stream_{};
  bool initialized_ = false;
  bool ended_ = false;
  std::string head_;
};

class BrotliStage final : public ContentDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override { BrotliDecoderDestroyInstance(state_); }

  Result<std::size_t> step(std::string_view& input, char* output, std::size_t room) override {
    if (!state_) return fail("brotli could not be set up");
    if (ended_) {
      input = {};
      return 0;
    }
    std::size_t available_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t available_out = room;
    auto* next_out = reinterpret_cast<std::uint8_t*>(output);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state_, &available_in, &next_in, &available_out, &next_out, nullptr);
    input.remove_prefix(input.size() - available_in);
    if (result == BROTLI_DECODER_RESULT_ERROR) return corrupt();
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      ended_ = true;
      input = {};
    }
    return room - available_out;
  }

  bool ended() const override { return ended_; }
  std::string_view name() const override { return "br"; }
  std::string_view end_marker() const override { return "its last meta-block"; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

// A body may hold several frames, one after another; it must end with one whole.
class ZstdStage final : public ContentDecoder::Stage {
 public:
  ZstdStage() : context_(ZSTD_createDStream()) {
    if (context_) ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, MAX_ZSTD_WINDOW_LOG);
  }
  ~ZstdStage() override { ZSTD_freeDStream(context_); }

  Result<std::size_t> step(std::string_view& input, char* output, std::size_t room) override {
    if (!context_) return fail("zstd could not be set up");
    ZSTD_inBuffer in{.src = input.data(), .size = input.size(), .pos = 0};
    ZSTD_outBuffer out{.dst = output, .size = room, .pos = 0};
    const std::size_t hint = ZSTD_decompressStream(context_, &out, &in);
    input.remove_prefix(in.pos);
    if (ZSTD_isError(hint)) {
      if (ZSTD_getErrorCode(hint) != ZSTD_error_frameParameter_windowTooLarge) return corrupt();
      return fail(Error(fmt::format("the zstd body asks for a window larger than {} MB",
                                    (std::size_t{1} << MAX_ZSTD_WINDOW_LOG) >> 20),
                        ErrorKind::Malformed));
    }
    // Zero once a frame is decoded and flushed; more while one is open. A call that took and gave
    // nothing, as when asked again after a frame ended, says nothing of the frame: after an ended
    // frame the library answers with the size of the next one's header.
    if (in.pos > 0 || out.pos > 0) frame_ended_ = hint == 0;
    return out.pos;
  }

  bool ended() const override { return frame_ended_; }
  std::string_view name() const override { return "zstd"; }
  std::string_view end_marker() const override { return "the end of its last frame"; }

 private:
  // 8 MB, the most that a zstd content coding may ask a receiver to keep; the library would
  // otherwise allow 128 MiB for each stage of every response.
  static constexpr int MAX_ZSTD_WINDOW_LOG = 23;

  ZSTD_DStream* context_;
  bool frame_ended_ = true;
};

std::unique_ptr<ContentDecoder::Stage> make_stage(Coding coding) {
  switch (coding) {
    case Coding::Gzip:
    case Coding::Deflate:
      return std::make_unique<ZlibStage>(coding);
    case Coding::Brotli:
      return std::make_unique<BrotliStage>();
    case Coding::Zstd:
      return std::make_unique<ZstdStage>();
  }
  return nullptr;
}

// Decodes `input` through `stages` in turn into `text`, one piece at a time, so that no stage
// holds more than a piece of what it made.
Result<void> decode_through(std::span<const std::unique_ptr<ContentDecoder::Stage>> stages,
                            std::string_view input, std::string& text, std::size_t limit) {
  if (stages.empty()) return append_within(input, text, limit);
  ContentDecoder::Stage& stage = *stages.front();
  stage.began |= !input.empty();
  std::array<char, PIECE_BYTES> piece;
  for (;;) {
    const std::size_t before = input.size();
    TRY(const std::size_t written, stage.step(input, piece.data(), piece.size()));
    TRY(decode_through(stages.subspan(1), {piece.data(), written}, text, limit));
    // A full piece may leave more behind, even once the input is used up.
    const bool progressed = written > 0 || input.size() < before;
    if (!progressed || (input.empty() && written < piece.size())) return {};
  }
}

}  // namespace

Result<void> append_within(std::string_view bytes, std::string& text, std::size_t limit) {
  const std::size_t room = limit - std::min(limit, text.size());
  text += bytes.substr(0, room);
  if (bytes.size() > room) return fail(ErrorKind::TooLarge, "response is too large");
  return {};
}

std::optional<std::string> undecodable_encoding(std::string_view content_encoding) {
  for (std::string& name : coding_names(content_encoding)) {
    if (!coding_named(name)) return repair_utf8(std::move(name));
  }
  return std::nullopt;
}

Result<std::optional<ContentDecoder>> ContentDecoder::for_encoding(
    std::string_view content_encoding) {
  if (const auto unknown = undecodable_encoding(content_encoding)) {
    return fail("unsupported content encoding: {}", *unknown);
  }
  std::vector<std::unique_ptr<Stage>> stages;
  const std::vector<std::string> names = coding_names(content_encoding);
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (const auto coding = coding_named(*name)->coding) stages.push_back(make_stage(*coding));
  }
  if (stages.size() > MAX_CODINGS) return fail("too many content encodings");
  if (stages.empty()) return std::optional<ContentDecoder>();
  return std::optional(ContentDecoder(std::move(stages)));
}

ContentDecoder::ContentDecoder(std::vector<std::unique_ptr<Stage>> stages)
    : stages_(std::move(stages)) {}
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

Result<void> ContentDecoder::decode(std::string_view bytes, std::string& text, std::size_t limit) {
  return decode_through(stages_, bytes, text, limit);
}

Result<void> ContentDecoder::finish() const {
  // An empty body is an empty text, whatever its coding, as for a response with no content.
  for (const auto& stage : stages_) {
    if (stage->began && !stage->ended()) {
      return fail("the {} body ends before {}", stage->name(), stage->end_marker());
    }
  }
  return {};
}

}  // namespace zelvane::net
