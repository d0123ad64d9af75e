// UTF-16 decoding facets for log files: the byte-order mark decides the order, else the default.
#pragma once

#include <cstdint>
#include <cwchar>
#include <locale>

namespace tqagent {

// Byte order kept in the first byte of the conversion state.
enum : unsigned char { kUtf16OrderUndecided = 0, kUtf16OrderLittle = 1, kUtf16OrderBig = 2 };

// A value-initialised mbstate_t is all zeros, so a new stream starts undecided. The caller must
// hand the same state to each call, or the order is decided anew in mid-text.
inline unsigned char& Utf16Order(std::mbstate_t& state) { return reinterpret_cast<unsigned char&>(state); }

// Mode bits as in std::codecvt_mode: 4 consume a header, 2 generate one (never here), 1 little-endian.
template <class Elem, unsigned long MaxCode, int Mode>
class CodeCvtUTF16 final : public std::codecvt<Elem, char, std::mbstate_t> {
 public:
  // With refs 0 the last locale that holds the facet deletes it; otherwise its owner must.
  explicit CodeCvtUTF16(size_t refs = 0) : std::codecvt<Elem, char, std::mbstate_t>(refs) {}

  // When off, do_in stops with an error at a malformed unit; when on, it writes the replacement
  // and goes on. Encoding does not use it.
  bool replaceInvalid = false;
  char16_t replacement = u'\uFFFD';

 protected:
  using result = std::codecvt_base::result;

  static unsigned char DefaultOrder() { return (Mode & 1) ? kUtf16OrderLittle : kUtf16OrderBig; }

  // Reads a mark when the order is not decided; false when fewer than two bytes are there.
  static bool DecideOrder(std::mbstate_t& state, const char*& from, const char* end) {
    unsigned char& order = Utf16Order(state);
    if (order != kUtf16OrderUndecided) return true;
    if (end - from < 2) return false;
    // Read high byte first whatever the order, so the bytes FF FE give 0xFFFE, little-endian, and
    // FE FF give 0xFEFF, big-endian.
    const unsigned v = (static_cast<unsigned char>(from[0]) << 8) | static_cast<unsigned char>(from[1]);
    if ((Mode & 4) && v == 0xFFFE) {
      order = kUtf16OrderLittle;
      from += 2;
    } else if ((Mode & 4) && v == 0xFEFF) {
      order = kUtf16OrderBig;
      from += 2;
    } else {
      // No mark: nothing is consumed, and these two bytes are decoded as text. As the order is now
      // settled, a later U+FEFF counts as a character.
      order = DefaultOrder();
    }
    return true;
  }

  // Bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian.
  static unsigned Unit(const char* p, unsigned char order) {
    const unsigned a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
    return order == kUtf16OrderLittle ? (b << 8) | a : (a << 8) | b;
  }

  result do_in(std::mbstate_t& state, const char* from, const char* fromEnd, const char*& fromNext, Elem* to,
               Elem* toEnd, Elem*& toNext) const override {
    const char* p = from;
    if (!DecideOrder(state, p, fromEnd)) {
      fromNext = from;
      toNext = to;
      return std::codecvt_base::partial;
    }
    const unsigned char order = Utf16Order(state);
    result r = std::codecvt_base::ok;
    while (fromEnd - p >= 2 && to != toEnd) {
      const unsigned u = Unit(p, order);
      uint32_t c;
      size_t len = 2;
      bool bad = false;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        bad = true;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        // The second half of the pair has not arrived. Neither half is consumed, so the next call
        // must present these bytes again.
        if (fromEnd - p < 4) {
          r = std::codecvt_base::partial;
          break;
        }
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const unsigned low = Unit(p + 2, order);
        len = 4;
        if (low < 0xDC00 || low > 0xDFFF)
          bad = true;
        else
          c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      } else {
        c = u;
      }
      // Testing bad first matters: c has no value when the unit was malformed.
      if (!bad && c > MaxCode) bad = true;
      if (bad) {
        if (!replaceInvalid) {
          // p still points at the malformed unit, so fromNext shows the caller where decoding
          // stopped.
          r = std::codecvt_base::error;
          break;
        }
        c = replacement;
      }
      *to++ = static_cast<Elem>(c);
      p += len;
    }
    // Input is left over: an odd last byte, or more text than the output had room for.
    if (r == std::codecvt_base::ok && p != fromEnd) r = std::codecvt_base::partial;
    fromNext = p;
    toNext = to;
    return r;
  }

  result do_out(std::mbstate_t& state, const Elem* from, const Elem* fromEnd, const Elem*& fromNext, char* to,
                char* toEnd, char*& toNext) const override {
    unsigned char& order = Utf16Order(state);
    // No mark is written; the order is only noted in the state. A state that has already decoded
    // text keeps the order found there.
    if (order == kUtf16OrderUndecided) order = DefaultOrder();
    result r = std::codecvt_base::ok;
    while (from != fromEnd) {
      const uint32_t c = static_cast<uint32_t>(*from);
      // Surrogate values are halves of a pair, not characters, so they cannot be encoded alone.
      if ((c >= 0xD800 && c <= 0xDFFF) || c > MaxCode) {
        r = std::codecvt_base::error;
        break;
      }
      const size_t len = c >= 0x10000 ? 4 : 2;
      // Room is checked for the whole character, so a surrogate pair is never split between two
      // calls.
      if (static_cast<size_t>(toEnd - to) < len) {
        r = std::codecvt_base::partial;
        break;
      }
      auto put = [&](unsigned v) {
        if (order == kUtf16OrderLittle) {
          *to++ = static_cast<char>(v & 0xFF);
          *to++ = static_cast<char>(v >> 8);
        } else {
          *to++ = static_cast<char>(v >> 8);
          *to++ = static_cast<char>(v & 0xFF);
        }
      };
      if (len == 4) {
        // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200
        // give DE00.
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
      ++from;
    }
    fromNext = from;
    toNext = to;
    return r;
  }

  result do_unshift(std::mbstate_t&, char* to, char*, char*& toNext) const override {
    // The state holds nothing but the byte order, so there is no closing sequence to write.
    toNext = to;
    return std::codecvt_base::noconv;
  }

  // Bytes that yield at most max characters, a consumed mark included: FF FE 41 00 with max 1
  // gives 4. Like do_in, it settles the order in the state.
  int do_length(std::mbstate_t& state, const char* from, const char* fromEnd, size_t max) const override {
    const char* p = from;
    if (!DecideOrder(state, p, fromEnd)) return 0;
    const unsigned char order = Utf16Order(state);
    for (; max != 0 && fromEnd - p >= 2; --max) {
      const unsigned u = Unit(p, order);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (fromEnd - p < 4) break;
        const unsigned low = Unit(p + 2, order);
        if (low < 0xDC00 || low > 0xDFFF) break;
        p += 4;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        break;
      } else {
        p += 2;
      }
    }
    return static_cast<int>(p - from);
  }

  // -1 says that the encoding depends on state, so file positions cannot be worked out from a
  // fixed width.
  int do_encoding() const noexcept override { return -1; }
  bool do_always_noconv() const noexcept override { return false; }
  // One character may need a two-byte mark and a four-byte surrogate pair.
  int do_max_length() const noexcept override { return 6; }
};

// Little-endian unless a mark says otherwise, and big-endian unless a mark says otherwise.
using CodeCvtUTF16LE = CodeCvtUTF16<wchar_t, 0x10FFFF, 5>;
using CodeCvtUTF16BE = CodeCvtUTF16<wchar_t, 0x10FFFF, 4>;

}  // namespace tqagent
