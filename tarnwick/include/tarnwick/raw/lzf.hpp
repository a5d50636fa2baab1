// LZF decompression (the stream format of liblzf), strict: every control byte is checked
// against the input and against the promised output size.
//
//   000LLLLL <L+1 literal bytes>          literal run of 1..32 bytes
//   LLLooooo oooooooo                     back reference: length L+2 (L = 1..6), distance o+1
//   111ooooo LLLLLLLL oooooooo            back reference: length L+9, distance o+1
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/error.hpp"

namespace tarnwick::raw::lzf {

inline constexpr std::uint64_t kMaxOutput = 536870912;  // 512 MiB

// The most bytes any stream of `input_len` bytes can expand to.
std::uint64_t max_expansion(std::uint64_t input_len) noexcept;

// Exactly `expected_len` bytes, or a Parse error. Allocates no more than the input can fill.
Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input,
                                             std::uint64_t expected_len);

}  // namespace tarnwick::raw::lzf
