#include "update/deflate64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvane::update {
namespace {

constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned FIRST_LENGTH_SYMBOL = 257;
constexpr unsigned LAST_LENGTH_SYMBOL = 285;
constexpr std::size_t MIN_MATCH_LENGTH = 3;

// A dynamic block gives the lengths of the code for its code lengths in this order.
constexpr auto LENGTH_CODE_ORDER =
    std::to_array<std::uint8_t>({16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15});

// Reads bits from the low end of each byte. Past the end it yields zeros.
class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}

  // At most 16.
  unsigned peek(unsigned count) {
    for (; held_ < count; held_ += 8, ++next_) {
      if (next_ < bytes_.size()) buffer_ |= static_cast<std::uint8_t>(bytes_[next_]) << held_;
    }
    return buffer_ & ((1U << count) - 1);
  }
  unsigned take(unsigned count) {
    const unsigned bits = peek(count);
    buffer_ >>= count;
    held_ -= count;
    return bits;
  }
  void skip_to_byte() { take(held_ % 8); }
  bool overrun() const { return next_ * 8 - held_ > bytes_.size() * 8; }

 private:
  std::string_view bytes_;
  std::size_t next_ = 0;
  std::uint32_t buffer_ = 0;
  unsigned held_ = 0;
};

// A canonical Huffman code, as a table indexed by as many bits as its longest word has.
class HuffmanCode {
 public:
  // From each symbol's word length, 0 for an unused one. False when there are too many words.
  bool assign(std::span<const std::uint8_t> lengths) {
    longest_ = std::ranges::max(lengths);
    table_.assign(std::size_t{1} << longest_, {});
    unsigned word = 0;
    for (std::uint8_t length = 1; length <= longest_; ++length, word <<= 1) {
      for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != length) continue;
        if (word >> length) return false;
        add(word++, {static_cast<std::uint16_t>(symbol), length});
      }
    }
    return true;
  }

  std::optional<unsigned> read(BitReader& bits) const {
    const Slot slot = table_[bits.peek(longest_)];
    bits.take(slot.length);
    if (slot.length == 0 || bits.overrun()) return std::nullopt;
    return slot.symbol;
  }

 private:
  struct Slot {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;
  };

  // A word arrives highest bit first, and any bits may follow it.
  void add(unsigned word, Slot slot) {
    std::size_t index = 0;
    for (unsigned bit = 0; bit < slot.length; ++bit) index = index << 1 | (word >> bit & 1);
    for (; index < table_.size(); index += std::size_t{1} << slot.length) table_[index] = slot;
  }

  unsigned longest_ = 0;
  std::vector<Slot> table_;
};

// Each step returns false when the stream is damaged.
class Decoder {
 public:
  Decoder(std::string_view input, std::size_t limit) : bits_(input), limit_(limit) {}

  std::optional<std::string> run() && {
    for (bool is_last = false; !is_last;) {
      is_last = bits_.take(1);
      if (!read_block() || bits_.overrun() || output_.size() > limit_) return std::nullopt;
    }
    return std::move(output_);
  }

 private:
  bool read_block() {
    switch (bits_.take(2)) {
      case 0:
        return read_stored_bytes();
      case 1:
        return use_fixed_codes() && read_symbols();
      case 2:
        return read_dynamic_codes() && read_symbols();
      default:
        return false;
    }
  }

  bool read_stored_bytes() {
    bits_.skip_to_byte();
    unsigned count = bits_.take(16);
    if ((count ^ bits_.take(16)) != 0xFFFF) return false;
    for (; count > 0; --count) output_ += static_cast<char>(bits_.take(8));
    return true;
  }

  bool use_fixed_codes() {
    std::vector<std::uint8_t> lengths(144, 8);
    lengths.resize(256, 9);
    lengths.resize(280, 7);
    lengths.resize(288, 8);
    return literals_.assign(lengths) && distances_.assign(std::vector<std::uint8_t>(32, 5));
  }

  bool read_dynamic_codes() {
    const std::size_t literal_count = bits_.take(5) + FIRST_LENGTH_SYMBOL;
    const std::size_t total = literal_count + bits_.take(5) + 1;
    HuffmanCode length_code;
    if (!read_length_code(length_code)) return false;

    std::vector<std::uint8_t> lengths;
    while (lengths.size() < total) {
      if (!read_lengths(length_code, lengths)) return false;
    }
    return lengths.size() == total && literals_.assign(std::span(lengths).first(literal_count)) &&
           distances_.assign(std::span(lengths).subspan(literal_count));
  }

  bool read_length_code(HuffmanCode& code) {
    std::array<std::uint8_t, LENGTH_CODE_ORDER.size()> lengths{};
    for (const auto symbol : std::span(LENGTH_CODE_ORDER).first(bits_.take(4) + 4)) {
      lengths[symbol] = bits_.take(3);
    }
    return code.assign(lengths);
  }

  // One length, a repetition of the last, or a short or a long run of zeros.
  bool read_lengths(const HuffmanCode& code, std::vector<std::uint8_t>& lengths) {
    const auto symbol = code.read(bits_);
    if (!symbol || (*symbol == 16 && lengths.empty())) return false;
    if (*symbol < 16) {
      lengths.push_back(*symbol);
    } else if (*symbol == 16) {
      lengths.resize(lengths.size() + 3 + bits_.take(2), std::uint8_t{lengths.back()});
    } else {
      lengths.resize(lengths.size() + (*symbol == 17 ? 3 + bits_.take(3) : 11 + bits_.take(7)));
    }
    return true;
  }

  bool read_symbols() {
    while (output_.size() <= limit_) {
      const auto symbol = literals_.read(bits_);
      if (!symbol || *symbol > LAST_LENGTH_SYMBOL) return false;
      if (*symbol == END_OF_BLOCK) return true;
      if (*symbol < END_OF_BLOCK) {
        output_ += static_cast<char>(*symbol);
      } else if (!copy_match(*symbol)) {
        return false;
      }
    }
    return false;
  }

  // Unlike in deflate, the last length symbol takes 16 more bits, and all 32 distance symbols
  // count.
  bool copy_match(unsigned length_symbol) {
    std::size_t length = MIN_MATCH_LENGTH;
    length += length_symbol == LAST_LENGTH_SYMBOL
                  ? bits_.take(16)
                  : read_in_range(length_symbol - FIRST_LENGTH_SYMBOL, 4);
    const auto distance_symbol = distances_.read(bits_);
    if (!distance_symbol) return false;
    const std::size_t distance = 1 + read_in_range(*distance_symbol, 2);
    if (distance > output_.size()) return false;
    // Byte by byte, since a match may run into its own copy.
    for (; length > 0; --length) output_ += output_[output_.size() - distance];
    return true;
  }

  // Symbols stand for ranges of numbers that double in size every `group` symbols; further bits
  // pick the number.
  std::size_t read_in_range(unsigned symbol, unsigned group) {
    if (symbol < group) return symbol;
    const unsigned extra_bits = symbol / group - 1;
    return ((group + symbol % group) << extra_bits) + bits_.take(extra_bits);
  }

  BitReader bits_;
  std::size_t limit_;
  HuffmanCode literals_;  // Also the match lengths and the end of the block.
  HuffmanCode distances_;
  std::string output_;
};

}  // namespace

Result<std::string> decode_deflate64(std::string_view input, std::size_t limit) {
  auto output = Decoder(input, limit).run();
  if (!output) return fail(ErrorKind::Malformed, "corrupt deflate64 stream");
  return std::move(*output);
}

}  // namespace zelvane::update
