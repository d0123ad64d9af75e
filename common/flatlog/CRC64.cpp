/*
 * Advances a CRC-64 register eight bytes at a time, then bytewise for the last zero to seven. Both
 * paths give the same register, so input may be split anywhere across calls.
 */
#include "common/flatlog/CRC64.h"

#include <cstring>

namespace tqagent {

namespace {

struct Tables {
  uint64_t t[8][256];
  Tables() {
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t r = i << 56;
      for (int k = 0; k < 8; ++k) r = (r & (1ULL << 63)) ? (r << 1) ^ CRC64::kPolynomial : r << 1;
      t[0][i] = r;
    }
    // t[k][i]: byte i followed by k zero bytes, so eight bytes can be folded at once.
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 56];
  }
};

inline uint64_t LoadBigEndian64(const unsigned char* p) {
  uint64_t v;
  // memcpy because p may be unaligned; the swap, on a little-endian host, puts the first byte in
  // the top bits.
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

}  // namespace

const uint64_t (&CRC64::BuildTable())[8][256] {
  static const Tables tables;
  return tables.t;
}

uint64_t CRC64::Update(uint64_t crc, const void* data, size_t length) {
  const auto& t = BuildTable();
  const auto* p = static_cast<const unsigned char*>(data);
  while (length >= 8) {
    const uint64_t r = crc ^ LoadBigEndian64(p);
    // The block's first byte has seven more after it, hence t[7]; the last has none, hence t[0].
    crc = t[7][r >> 56] ^ t[6][(r >> 48) & 0xFF] ^ t[5][(r >> 40) & 0xFF] ^ t[4][(r >> 32) & 0xFF] ^
          t[3][(r >> 24) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[0][r & 0xFF];
    p += 8;
    length -= 8;
  }
  while (length--) crc = t[0][(crc >> 56) ^ *p++] ^ (crc << 8);
  return crc;
}

}  // namespace tqagent
