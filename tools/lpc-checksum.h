// SPDX-License-Identifier: MIT
/*
 * The LPC17xx valid-code checksum. The boot ROM runs the flash image only when
 * the 32-bit sum of the first eight words of the vector table is 0, so word 7
 * holds the two's complement of the sum of words 0..6. Words are little-endian.
 */
#ifndef VAIVEL_TOOLS_LPC_CHECKSUM_H
#define VAIVEL_TOOLS_LPC_CHECKSUM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lpc_checksum {

inline constexpr std::size_t kChecksumWord = 7;
/* Words 0..7: the image must hold at least this many bytes. */
inline constexpr std::size_t kMinImageBytes = 8 * 4;

constexpr std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

/* The value word 7 must hold for the image whose first bytes are given;
 * nothing when there are fewer than kMinImageBytes. Word 7's present value
 * does not matter. */
constexpr std::optional<std::uint32_t> checksum_word(std::span<const std::uint8_t> image) {
  if (image.size() < kMinImageBytes) {
    return std::nullopt;
  }
  std::uint32_t sum = 0;
  for (std::size_t word = 0; word < kChecksumWord; ++word) {
    sum += read_le32(image, word * 4);
  }
  return 0U - sum;
}

/* Writes the checksum into word 7 of the image; returns the value written, or
 * nothing (and leaves the image alone) when the image is too short. */
constexpr std::optional<std::uint32_t> apply(std::span<std::uint8_t> image) {
  const std::optional<std::uint32_t> value = checksum_word(image);
  if (value) {
    for (std::size_t i = 0; i < 4; ++i) {
      image[kChecksumWord * 4 + i] = static_cast<std::uint8_t>(*value >> (8 * i));
    }
  }
  return value;
}

}  // namespace lpc_checksum

#endif
