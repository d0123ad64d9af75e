// CRC-64/WE (ECMA-182 polynomial, MSB first, all-ones start and final XOR): file fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tqagent {

class CRC64 {
 public:
  static constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ULL;
  static constexpr uint64_t kInit = ~0ULL;

  // CRC of the bytes; 0 for none.
  static uint64_t Compute(const void* data, size_t length) {
    return length == 0 ? 0 : Update(kInit, data, length) ^ ~0ULL;
  }
  // Feeds bytes into a running register (start from kInit, XOR the end with all ones).
  static uint64_t Update(uint64_t crc, const void* data, size_t length);
  // Slice tables: [0] is the byte-wise table; built once, on first use, thread-safe.
  static const uint64_t (&BuildTable())[8][256];
};

}  // namespace tqagent
